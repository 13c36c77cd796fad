/*
 * Reads through a mapped range in fixed steps so that its pages are loaded before they are needed.
 */
#include "lirndb-tools/src/io/residency.h"

namespace lirndb_tools {

void prefault_region(const void* start, uint64_t length) {
  const auto* p = static_cast<const volatile unsigned char*>(start);
  const uint64_t pages = length / kPrefaultStep + (length % kPrefaultStep != 0 ? 1 : 0);
  for (uint64_t i = 0; i < pages; ++i) (void)p[i * kPrefaultStep];
  // Steps count from start, so a range that begins inside a page can end on a page no step
  // touched.
  if (length % kPrefaultStep != 0) (void)p[length - 1];
}

}  // namespace lirndb_tools

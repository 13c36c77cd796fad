// Page residency: touching mapped pages in advance so later accesses do not
// fault.
#pragma once

#include <cstdint>

namespace lirndb_tools {

// Size of the step between touched bytes. Fixed, not the system's page size.
inline constexpr uint64_t kPrefaultStep = 4096;

// Reads one byte at start + i * 4096 for every i below ceil(length / 4096),
// then, when `length` is not a multiple of 4096, the last byte. The reads
// really happen (volatile loads); their values are discarded. A length of 0
// reads nothing. [start, start + length) must be readable.
void prefault_region(const void* start, uint64_t length);

}  // namespace lirndb_tools

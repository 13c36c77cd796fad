/*
 * Gives the exports a checked view of a host's C string; the bytes stay in the host's memory,
 * uncopied.
 */
#include "lirndb-storage/src/ffi/export_frame.h"

#include <cstring>

#include "lirndb-core/utf8.h"

namespace lirndb_storage::ffi {

std::optional<std::string_view> read_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s, std::strlen(s));
  if (!lirndb_core::is_valid_utf8(v)) return std::nullopt;
  return v;
}

}  // namespace lirndb_storage::ffi

// UTF-8 checks and lossy decoding of byte strings.
//
// Valid means well-formed UTF-8 as Unicode defines it: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lirndb_core {

bool is_valid_utf8(std::string_view s);
inline bool is_valid_utf8(const uint8_t* p, size_t n) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Copies `s`, replacing each maximal ill-formed subsequence with U+FFFD
// (bytes EF BF BD). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view s);
inline std::string utf8_lossy(const uint8_t* p, size_t n) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace lirndb_core

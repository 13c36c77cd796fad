// Little-endian u32 fields of the interface's wire formats.
#pragma once

#include <cstdint>
#include <string>

namespace lirndb_storage::ffi {

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02 00
// 00 gives 1 + 2 * 256 = 513. Widening before the shift keeps a high p[3] out of the sign bit.
inline uint32_t load_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_u32le(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}

inline void append_u32le(std::string& out, uint32_t v) {
  char b[4];
  store_u32le(b, v);
  out.append(b, 4);
}

}  // namespace lirndb_storage::ffi

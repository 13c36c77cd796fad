// Builders of stored row bytes for tests: packed rows and tagged cells.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "lirndb-core/value.h"

namespace lirndb_core {
// Readable values in test failure messages.
inline void PrintTo(const LirnValue& v, std::ostream* os) {
  *os << v.debug_string();
}
}  // namespace lirndb_core

namespace lirndb_test {

using Bytes = std::vector<uint8_t>;

inline Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
inline Bytes enc_i64(int64_t v) {
  return le(static_cast<uint64_t>(v), 8);
}
inline Bytes enc_u64(uint64_t v) {
  return le(v, 8);
}
inline Bytes enc_f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return le(bits, 8);
}
inline Bytes enc_bool(bool v) {
  return Bytes{static_cast<uint8_t>(v ? 1 : 0)};
}
// Text and Binary: a u32 length, then the bytes.
inline Bytes enc_len(std::string_view s) {
  Bytes b(4 + s.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(s.size() >> (8 * i));
  if (!s.empty()) std::memcpy(b.data() + 4, s.data(), s.size());
  return b;
}

// A packed row: column i is null when cells[i] is empty, else its encoded
// value. Values are laid out in column order.
inline Bytes pack_row(const std::vector<std::optional<Bytes>>& cells) {
  const size_t n = cells.size();
  Bytes bitmap((n + 7) / 8, 0);
  Bytes offsets, values;
  for (size_t i = 0; i < n; ++i) {
    if (!cells[i]) bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    Bytes off = le(values.size(), 4);
    offsets.insert(offsets.end(), off.begin(), off.end());
    if (cells[i]) values.insert(values.end(), cells[i]->begin(), cells[i]->end());
  }
  Bytes out = bitmap;
  out.insert(out.end(), offsets.begin(), offsets.end());
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

// A tagged cell: the tag byte, then the payload.
inline Bytes tagged(uint8_t tag, std::string_view payload) {
  Bytes b(1 + payload.size());
  b[0] = tag;
  if (!payload.empty()) std::memcpy(b.data() + 1, payload.data(), payload.size());
  return b;
}
inline Bytes tagged(uint8_t tag, const Bytes& payload) {
  return tagged(tag,
                std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}
inline Bytes tagged_text(std::string_view s) {
  return tagged(4, s);
}

}  // namespace lirndb_test

#include "lirndb-core/utf8.h"

#include <fmt/format.h>

namespace lirndb_core {

namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// What starts at s[i]: `len` is the length of the well-formed sequence there
// (0 when none starts there); otherwise `consumed` is the length of the
// maximal prefix of a well-formed sequence (at least 1), which is what one
// U+FFFD replaces, and `incomplete` says the input ended inside it.
struct Step {
  size_t len = 0;
  size_t consumed = 1;
  bool incomplete = false;
};

Step step_at(const unsigned char* s, size_t n, size_t i) {
  Step r;
  const unsigned char b = s[i];
  if (b < 0x80) {
    r.len = 1;
    return r;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return r;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= n) {
      r.incomplete = true;
      return r;
    }
    const unsigned char c = s[i + k];
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return r;
    r.consumed = k + 1;
  }
  r.len = len;
  return r;
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Step st = step_at(s, n, i);
    if (st.len == 0) {
      Utf8Error e;
      e.valid_up_to = i;
      if (!st.incomplete) e.error_len = st.consumed;
      return e;
    }
    i += st.len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view sv) {
  return !validate_utf8(sv).has_value();
}

std::string utf8_lossy(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const Step st = step_at(s, n, i);
    if (st.len == 0) {
      out += "\xEF\xBF\xBD";
      i += st.consumed;
    } else {
      out.append(sv.data() + i, st.len);
      i += st.len;
    }
  }
  return out;
}

size_t utf8_prefix_length(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s.size();
  size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(s[cut]))) --cut;
  return cut;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

}  // namespace lirndb_core

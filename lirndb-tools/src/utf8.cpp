#include "lirndb-tools/src/utf8.h"

#include <fmt/format.h>

namespace lirndb_tools {

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Validates one sequence starting at `i` (bytes[i] >= 0x80). Returns the
// sequence length on success; on failure fills `err` (error_len measured in
// the maximal-subpart sense) and returns 0.
size_t check_sequence(std::string_view s, size_t i, Utf8Error* err) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = at(i);
  size_t width = 0;
  if (first >= 0xC2 && first <= 0xDF)
    width = 2;
  else if (first >= 0xE0 && first <= 0xEF)
    width = 3;
  else if (first >= 0xF0 && first <= 0xF4)
    width = 4;
  err->valid_up_to = i;
  if (width == 0) {
    err->error_len = 1;
    return 0;
  }
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) {
      err->error_len.reset();
      return 0;
    }
    const unsigned char b = at(i + k);
    bool good = is_continuation(b);
    if (good && k == 1) {
      // The second byte's range depends on the lead byte: this rules out
      // overlong forms, surrogates and values above U+10FFFF.
      if (first == 0xE0)
        good = b >= 0xA0;
      else if (first == 0xED)
        good = b <= 0x9F;
      else if (first == 0xF0)
        good = b >= 0x90;
      else if (first == 0xF4)
        good = b <= 0x8F;
    }
    if (!good) {
      err->error_len = k;
      return 0;
    }
  }
  return width;
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Error err;
    const size_t w = check_sequence(bytes, i, &err);
    if (w == 0) return err;
    i += w;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    Utf8Error err;
    const size_t w = check_sequence(bytes, i, &err);
    if (w != 0) {
      out.append(bytes.substr(i, w));
      i += w;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    i += err.error_len ? *err.error_len : bytes.size() - i;
  }
  return out;
}

}  // namespace lirndb_tools

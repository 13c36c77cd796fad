// UTF-8 checks shared by the file readers and the command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lirndb_tools {

// The first bad sequence of a byte string that is not valid UTF-8.
// `valid_up_to` is the index where it starts; `error_len` is the length of
// the invalid sequence (1 to 3), or absent when the input ends inside an
// otherwise well-begun sequence.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string to_string() const;
};

// Absent when `bytes` is valid UTF-8 (overlongs, surrogates and values above
// U+10FFFF are invalid).
std::optional<Utf8Error> validate_utf8(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) {
  return !validate_utf8(bytes).has_value();
}

// `bytes` with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace lirndb_tools

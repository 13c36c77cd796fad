// UTF-8 checks, lossy decoding and character-boundary helpers for byte
// strings that cross in from outside (host arguments, environment values,
// file names, file contents).
//
// Valid means well-formed UTF-8 as Unicode defines it: shortest forms only,
// no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lirndb_core {

bool is_valid_utf8(std::string_view s);
inline bool is_valid_utf8(const uint8_t* p, size_t n) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

// The first bad sequence of a byte string that is not valid UTF-8.
// `valid_up_to` is the index where it starts; `error_len` is the length of
// the maximal ill-formed subsequence there (1 to 3), or absent when the input
// ends inside an otherwise well-begun sequence.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string to_string() const;
};

// Absent when `s` is valid UTF-8; otherwise where and how it first fails.
std::optional<Utf8Error> validate_utf8(std::string_view s);

// Copies `s`, replacing each maximal ill-formed subsequence with U+FFFD
// (bytes EF BF BD). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view s);
inline std::string utf8_lossy(const uint8_t* p, size_t n) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(p), n));
}

// The length of the longest prefix of `s` of at most `max_bytes` bytes that
// does not end inside a multi-byte character. `s` must be valid UTF-8.
size_t utf8_prefix_length(std::string_view s, size_t max_bytes);

// The number of code points of valid UTF-8 `s`.
size_t utf8_length(std::string_view s);

}  // namespace lirndb_core

// UTF-8 validity of byte strings that cross into the index from outside
// (environment values, names handed over by a host).
#pragma once

#include <string_view>

namespace lirndb_index {

// True when `s` is well-formed UTF-8: shortest-form sequences only, no
// surrogate code points, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The length of the longest prefix of `s` of at most `max_bytes` bytes that
// does not end inside a multi-byte character. `s` must be valid UTF-8.
size_t utf8_prefix_length(std::string_view s, size_t max_bytes);

// The number of code points of valid UTF-8 `s`.
size_t utf8_length(std::string_view s);

}  // namespace lirndb_index

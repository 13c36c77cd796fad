/*
 * Parses unsigned decimal text one digit at a time and gives each kind of failure its message.
 */
#include "lirndb-tools/src/number.h"

namespace lirndb_tools {

const char* number_error_text(NumberError e) {
  switch (e) {
    case NumberError::kEmpty:
      return "cannot parse integer from empty string";
    case NumberError::kInvalidDigit:
      return "invalid digit found in string";
    case NumberError::kTooLarge:
      return "number too large to fit in target type";
  }
  return "invalid number";
}

lirndb_core::Expected<uint64_t, NumberError> parse_u64(std::string_view text) {
  if (text.empty()) return NumberError::kEmpty;
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone "+" is a bad digit, not an empty input.
    if (text.empty()) return NumberError::kInvalidDigit;
  }
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return NumberError::kInvalidDigit;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: at v = 1844674407370955161 a next digit 5 still
    // fits, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return NumberError::kTooLarge;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace lirndb_tools

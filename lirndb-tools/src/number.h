// Strict unsigned decimal numbers, as the command line and the .npy shape
// accept them: an optional leading "+", then one or more ASCII digits, value
// at most 2^64 - 1. No sign "-", no blanks, no other base.
#pragma once

#include <cstdint>
#include <string_view>

#include "lirndb-core/expected.h"

namespace lirndb_tools {

enum class NumberError {
  kEmpty,         // "cannot parse integer from empty string"
  kInvalidDigit,  // "invalid digit found in string"
  kTooLarge,      // "number too large to fit in target type"
};

const char* number_error_text(NumberError e);

lirndb_core::Expected<uint64_t, NumberError> parse_u64(std::string_view text);

}  // namespace lirndb_tools

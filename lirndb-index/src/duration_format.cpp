/*
 * Renders a nanosecond count with integer arithmetic alone, so no digit is lost to rounding.
 */
#include "lirndb-index/src/duration_format.h"

#include <fmt/format.h>

namespace lirndb_index {

std::string format_duration(uint64_t ns) {
  uint64_t unit;
  const char* suffix;
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    suffix = "\u00b5s";
  } else {
    return fmt::format("{}ns", ns);
  }
  std::string out = fmt::format("{}", ns / unit);
  uint64_t rest = ns % unit;
  // For 2,000,300 the rest is 300: places 100,000 down to 100 give "0003", then rest is 0 and the
  // loop ends.
  if (rest != 0) {
    out += '.';
    // Digits of rest / unit, most significant first, until nothing is left.
    for (uint64_t place = unit / 10; rest != 0 && place != 0; place /= 10) {
      out += static_cast<char>('0' + rest / place);
      rest %= place;
    }
  }
  out += suffix;
  return out;
}

}  // namespace lirndb_index

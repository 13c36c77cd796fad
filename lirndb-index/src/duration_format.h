// Elapsed times in the short form of the index's notices: the integer part in
// the largest unit that is at least one ("s", "ms", "µs", "ns"), then, when
// the remainder is not zero, a point and the remaining digits down to
// nanoseconds with trailing zeros removed, then the unit. 1.5 s prints as
// "1.5s", 2,000,300 ns as "2.0003ms", 0 as "0ns".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lirndb_index {

std::string format_duration(uint64_t nanoseconds);

inline std::string format_duration(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return format_duration(ns < 0 ? uint64_t{0} : static_cast<uint64_t>(ns));
}

}  // namespace lirndb_index

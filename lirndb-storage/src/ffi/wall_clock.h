// The system wall clock, as the interface's records store time: whole
// seconds, microseconds or nanoseconds since the Unix epoch. Each read is
// nullopt when the clock is set before 1970 (no record can hold such a
// time; the calling export fails).
//
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace lirndb_storage::ffi {

template <class Unit>
std::optional<uint64_t> unix_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<Unit>(since).count());
}

inline std::optional<uint64_t> unix_seconds() {
  return unix_time<std::chrono::seconds>();
}
inline std::optional<uint64_t> unix_micros() {
  return unix_time<std::chrono::microseconds>();
}
inline std::optional<uint64_t> unix_nanos() {
  return unix_time<std::chrono::nanoseconds>();
}

}  // namespace lirndb_storage::ffi

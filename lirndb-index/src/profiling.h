// The built-in profiler: named spans of work, timed and summed per operation
// name (and optionally per thread), printed as a table on stderr and written
// as a JSON profile on request.
//
// Switches: LIRNDB_PROFILING and LIRNDB_PROFILING_PER_THREAD are read once,
// on the first switch test ("1" or any casing of "true" is on). The host can
// switch profiling on or off at any time, also before that first test; such a
// call wins over the environment. LIRNDB_PROFILE_FILE (default
// "/tmp/lirndb_profile.json") is read at every profile write.
//
// When the switch is off a span costs one flag test. Statistics accumulate
// for the life of the process and are never reset.
//
// Thread safety: everything here may be called from any thread. Each thread
// has its own stack of open spans; spans of one thread must close in reverse
// order of opening for self times to be right.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace lirndb_index {

// The statistics of one operation name. Times in nanoseconds.
struct OpStats {
  uint64_t count = 0;       // spans recorded
  uint64_t total_ns = 0;    // sum of total times
  uint64_t self_ns = 0;     // sum of total minus nested-span time
  uint64_t min_ns = 0;      // smallest total; 0 means none yet
  uint64_t max_ns = 0;      // largest total
  uint64_t item_count = 0;  // sum of the item counts given with the spans

  void add(uint64_t total, uint64_t self, uint64_t items);
  bool operator==(const OpStats&) const = default;
};

using OpStatsMap = absl::flat_hash_map<std::string, OpStats>;
// Thread key ("ThreadId(N)") to that thread's statistics, keys in byte order.
using PerThreadStats = std::map<std::string, OpStatsMap>;

class ProfileCollector {
 public:
  // `per_thread`: also keep statistics per recording thread.
  explicit ProfileCollector(bool per_thread);

  ProfileCollector(const ProfileCollector&) = delete;
  ProfileCollector& operator=(const ProfileCollector&) = delete;

  void record_span_with_count(std::string_view name, uint64_t total_ns, uint64_t self_ns,
                              uint64_t item_count);

  // Copies, taken under the maps' mutexes.
  OpStatsMap get_stats() const;
  PerThreadStats get_per_thread_stats() const;

  // Milliseconds since the collector was made.
  double elapsed_ms() const;

  // Writes the summary table to stderr.
  void print_summary() const;

  // Writes the JSON profile to get_profile_path() and prints a notice.
  // Returns false with *error set when the file cannot be created or
  // written. The whole text is made before the file is touched, so running
  // out of memory leaves an earlier profile as it was; a write that fails
  // part way (a full disk) leaves the file as far as it was written.
  bool write_profile(std::string* error) const;

 private:
  const bool per_thread_;
  const std::chrono::steady_clock::time_point start_time_;
  // A span whose update cannot allocate is not recorded; the maps stay
  // whole (their growth is made aside) and later spans are.
  mutable std::mutex ops_mu_;
  OpStatsMap operations_;
  mutable std::mutex threads_mu_;
  PerThreadStats per_thread_stats_;
};

// The switch test: runs the first-use reading of the environment if it has
// not run yet, then reads the switch.
bool profiling_enabled();
// Whether statistics are kept per thread (fixed by the first-use reading).
bool profiling_per_thread();
// The host's switch; takes effect also before the first switch test.
void set_profiling_enabled(bool on);

// The process-wide collector, made on first call. Callers make it only while
// the switch is on.
ProfileCollector& profile_collector();

// LIRNDB_PROFILE_FILE, or "/tmp/lirndb_profile.json" when it is absent or not
// valid UTF-8. Read from the environment on every call.
std::string get_profile_path();

// A span: Timer::start opens it, stop_with_count closes and records it.
class Timer {
 public:
  static Timer start(std::string_view name);
  // Closes the span with an item count; nothing is recorded when the switch
  // is off at this moment.
  void stop_with_count(uint64_t item_count) &&;

 private:
  Timer(std::string_view name, std::chrono::steady_clock::time_point start)
      : name_(name), start_(start) {}

  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// A span timed by the host: total = self = duration_ns. Ignored when `name`
// is null or not valid UTF-8, or when the switch is off. Open spans are not
// touched.
void record_host_span(const char* name, uint64_t duration_ns, uint64_t count);

// When the switch is on: prints the summary, then writes the profile (a
// failure to write is ignored).
void dump_profile();

// The two outputs as text. Operations come largest total first (equal totals
// by name); `per_thread` null leaves the "threads" object out.
std::string format_summary(const OpStatsMap& operations, double elapsed_ms);
std::string format_profile_json(const OpStatsMap& operations, const PerThreadStats* per_thread,
                                double elapsed_ms);

}  // namespace lirndb_index

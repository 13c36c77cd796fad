// Guardrails of a bulk build: the batch safe-mode switch, the one-time
// insert-path line, page-fault telemetry around the insertion phase, and the
// build summary with its throughput floor. Everything goes to standard error.
// The render_* functions are pure so the texts can be checked exactly.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lirndb_tools {

// True when LIRNDB_BATCH_SAFE_MODE is exactly "1" or lowercases to "true".
// Reads the environment on every call; the first true answer in the process
// prints the warning box.
bool check_safe_mode();
std::string render_safe_mode_box();

// Prints "[lirndb-perf] Insert path: ..." once per process, only when
// LIRNDB_DEBUG_PERF or LIRNDB_DEBUG_INSERT is set (any valid UTF-8 value).
void log_insert_path(std::string_view primitive, uint64_t batch, uint64_t dim);

// The process's resource usage as the telemetry reads it.
struct ResourceSample {
  uint64_t minor_faults = 0;
  uint64_t major_faults = 0;
  uint64_t max_rss_kb = 0;
  uint64_t user_us = 0;
  uint64_t sys_us = 0;
};
// getrusage(RUSAGE_SELF); nullopt when the call fails.
std::optional<ResourceSample> sample_resources();

struct FaultReport {
  std::string label;
  uint64_t major_faults = 0;
  uint64_t minor_faults = 0;
  uint64_t max_rss_kb = 0;
  uint64_t user_us = 0;
  uint64_t sys_us = 0;
  double wall_seconds = 0;

  // The box and the warnings that follow it.
  std::string render() const;
  void print() const;
};

class FaultTelemetry {
 public:
  // A failed resource read counts as all zeros.
  explicit FaultTelemetry(std::string label);
  // Differences since the start (0 where negative); a failed read at the end
  // gives a report of zeros.
  FaultReport finish() const;
  // Test seam: the report for explicit start/end samples and wall time.
  static FaultReport report_from(std::string label, const ResourceSample& start,
                                 const std::optional<ResourceSample>& end, double wall_seconds);

 private:
  std::string label_;
  ResourceSample start_;
  std::chrono::steady_clock::time_point t0_;
};

// Vectors per second below which the summary warns, by dimension.
double throughput_floor(uint64_t dim);

// The summary box and, from 100 vectors on, the floor warning. The safe-mode
// note is appended by print_perf_summary when safe mode is on.
std::string render_perf_summary(uint64_t vectors, uint64_t dim, std::chrono::nanoseconds time,
                                uint64_t output_bytes);
void print_perf_summary(uint64_t vectors, uint64_t dim, std::chrono::nanoseconds time,
                        uint64_t output_bytes);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace lirndb_tools

/*
 * Reports on standard error how a build is running: a safe-mode warning, the insert path taken,
 * page-fault and CPU figures, and a closing summary. The render functions only build text, and
 * separate functions write it. FaultTelemetry takes a resource sample when constructed, and
 * finish() subtracts it from a second one to make a FaultReport. The safe-mode box and the
 * insert-path line each have a static once flag, so they appear at most once per process however
 * many threads or builds ask.
 */
#include "lirndb-tools/src/guardrails.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "lirndb-core/env.h"
#include "lirndb-tools/src/box.h"
#include "lirndb-tools/src/stderr_writer.h"

namespace lirndb_tools {

namespace {

// These are filled during static initialization, so the render functions must not be called from
// another file's static initializers. Rows are appended directly after them, so the line break has
// to come from the box functions.
const std::string kSep = box_separator();
const std::string kBottom = box_bottom();
const std::string kTopLine = box_top();

// Subtraction that stops at zero: 5 - 7 gives 0, where plain unsigned arithmetic would wrap to a
// huge count.
uint64_t sub0(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

// fmt prints "nan"; the summary writes it as "NaN".
std::string fixed(double v, int width, int decimals) {
  if (std::isnan(v)) return fmt::format("{:>{}}", "NaN", width);
  return fmt::format("{:>{}.{}f}", v, width, decimals);
}

}  // namespace

std::optional<std::string> env_utf8(const char* name) {
  return lirndb_core::env_text(name);
}

std::string render_safe_mode_box() {
  // The padding is counted by hand so that 62 columns lie between the bars, as in the other boxes
  // here. Changing the words means changing the number of blanks; "×" takes one column though it
  // is several bytes.
  return "\n" + kTopLine + "║  WARNING: LIRNDB_BATCH_SAFE_MODE=1 is active" + std::string(17, ' ') +
         "║\n" + "║  Batch inserts are running 10-100× SLOWER than normal." + std::string(7, ' ') +
         "║\n" + "║  Unset this variable for production/benchmarking." + std::string(12, ' ') +
         "║\n" + kBottom + "\n";
}

bool check_safe_mode() {
  const bool on = lirndb_core::env_switch_on("LIRNDB_BATCH_SAFE_MODE");
  if (on) {
    // The flag limits only the box. The variable is consulted on each call, and the result is
    // returned whether or not the box was printed.
    static std::once_flag warned;
    std::call_once(warned, [] { write_stderr(render_safe_mode_box()); });
  }
  return on;
}

void log_insert_path(std::string_view primitive, uint64_t batch, uint64_t dim) {
  // Only the presence of a value counts, not what it says. Testing before call_once keeps the flag
  // unspent while both variables are unset; once spent, later calls with another primitive or
  // batch size print nothing.
  if (!env_utf8("LIRNDB_DEBUG_PERF") && !env_utf8("LIRNDB_DEBUG_INSERT")) return;
  static std::once_flag logged;
  std::call_once(logged, [&] {
    write_stderr(
        fmt::format("[lirndb-perf] Insert path: {} | batch={} | dim={}\n", primitive, batch, dim));
  });
}

std::optional<ResourceSample> sample_resources() {
  // RUSAGE_SELF covers all threads of the process, so unrelated work running at the same time is
  // counted too.
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  auto us = [](const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
  };
  ResourceSample s;
  s.minor_faults = static_cast<uint64_t>(ru.ru_minflt);
  s.major_faults = static_cast<uint64_t>(ru.ru_majflt);
  // Linux gives this in kilobytes, as the highest value the process has reached so far.
  s.max_rss_kb = static_cast<uint64_t>(ru.ru_maxrss);
  s.user_us = us(ru.ru_utime);
  s.sys_us = us(ru.ru_stime);
  return s;
}

// If the first sample fails, the start counts as all zeros, and the report then shows totals since
// the process began.
FaultTelemetry::FaultTelemetry(std::string label)
    : label_(std::move(label)),
      start_(sample_resources().value_or(ResourceSample{})),
      t0_(std::chrono::steady_clock::now()) {}

// Leaves the start values alone, so it can be called repeatedly, each time measuring from
// construction.
FaultReport FaultTelemetry::finish() const {
  auto end = sample_resources();
  auto elapsed = std::chrono::steady_clock::now() - t0_;
  double wall = std::max(0.0, std::chrono::duration<double>(elapsed).count());
  return report_from(label_, start_, end, wall);
}

FaultReport FaultTelemetry::report_from(std::string label, const ResourceSample& start,
                                        const std::optional<ResourceSample>& end,
                                        double wall_seconds) {
  FaultReport r;
  r.label = std::move(label);
  // Without an end sample only the label is set; even the wall time that was passed in is dropped.
  if (!end) return r;
  r.major_faults = sub0(end->major_faults, start.major_faults);
  r.minor_faults = sub0(end->minor_faults, start.minor_faults);
  // A peak is not a running counter, so it is copied rather than subtracted.
  r.max_rss_kb = end->max_rss_kb;
  r.user_us = sub0(end->user_us, start.user_us);
  r.sys_us = sub0(end->sys_us, start.sys_us);
  r.wall_seconds = wall_seconds;
  return r;
}

std::string FaultReport::render() const {
  std::string o = "\n" + kTopLine;
  // Pads a short label to 37 columns but does not cut a longer one, which pushes the right border
  // out.
  o += fmt::format("║  Page Fault Telemetry: {:<37} ║\n", label);
  o += kSep;
  o += "║  Wall time:      " + fixed(wall_seconds, 10, 3) + "s" + std::string(33, ' ') + "║\n";
  o += fmt::format("║  Major faults:   {:>10}{}║\n", major_faults, std::string(34, ' '));
  o += fmt::format("║  Minor faults:   {:>10}{}║\n", minor_faults, std::string(34, ' '));
  o += "║  Max RSS:        " + fixed(static_cast<double>(max_rss_kb) / 1024.0, 10, 1) + " MB" +
       std::string(31, ' ') + "║\n";
  o += "║  User CPU:       " + fixed(static_cast<double>(user_us) / 1e6, 10, 3) + "s" +
       std::string(33, ' ') + "║\n";
  o += "║  Sys CPU:        " + fixed(static_cast<double>(sys_us) / 1e6, 10, 3) + "s" +
       std::string(33, ' ') + "║\n";
  o += kBottom;

  const bool many_major = major_faults > 1000;
  if (many_major) {
    double rate = wall_seconds > 0 ? static_cast<double>(major_faults) / wall_seconds : 0.0;
    o += "\n";
    o += fmt::format("⚠️  HIGH MAJOR FAULT COUNT: {} faults ({:.0f}/s)\n", major_faults, rate);
    o += "   This indicates memory is not resident before access.\n";
    // 100μs is 0.0001 s, so 5000 faults are shown as 0.5s.
    o += fmt::format("   Estimated fault overhead: {:.1f}s @ 100μs/fault\n",
                     static_cast<double>(major_faults) * 0.0001);
    o += "   Consider: prefaulting, mlock, or direct read() instead of mmap\n";
  }
  // With no user time the ratio is set to 0, which also suppresses the warning below.
  double r = user_us > 0 ? static_cast<double>(sys_us) / static_cast<double>(user_us) : 0.0;
  if (r > 0.5) {
    o += "\n";
    // r / (1 + r) turns the ratio into the system share of total CPU time: equal times give r = 1
    // and print 50.0%, and the 0.5 threshold corresponds to 33.3%.
    o +=
        fmt::format("⚠️  HIGH SYSTEM TIME RATIO: {:.1f}% sys vs user\n", 100.0 * r / (1.0 + r));
    o += "   This may indicate excessive kernel involvement (page faults, syscalls).\n";
  }
  if (many_major) {
    o += "\n";
    o += "💡 SUGGESTION: High page fault count detected.\n";
    o += "   Try: --direct-read or --prefault to eliminate page faults\n";
  }
  return o;
}

void FaultReport::print() const {
  write_stderr(render());
}

// Upper bounds are inclusive and tested in rising order: 768 gives 1500, 769 gives 750.
double throughput_floor(uint64_t dim) {
  if (dim <= 128) return 5000;
  if (dim <= 384) return 3000;
  if (dim <= 768) return 1500;
  if (dim <= 1536) return 750;
  return 300;
}

std::string render_perf_summary(uint64_t vectors, uint64_t dim, std::chrono::nanoseconds time,
                                uint64_t output_bytes) {
  // Whole seconds and the remainder are converted separately: 2.5 s becomes 2 + 500000000 / 1e9.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(time);
  const double secs =
      static_cast<double>(whole.count()) + static_cast<double>((time - whole).count()) / 1e9;
  const double throughput = static_cast<double>(vectors) / secs;  // 0 s: inf; 0/0: NaN
  std::string o = "\n" + kTopLine;
  o += "║" + std::string(20, ' ') + "Build Summary" + std::string(29, ' ') + "║\n";
  o += kSep;
  o += fmt::format("║  Vectors:    {:>12}{}║\n", vectors, std::string(36, ' '));
  o += fmt::format("║  Dimension:  {:>12}{}║\n", dim, std::string(36, ' '));
  o += "║  Time:       " + fixed(secs, 12, 2) + "s" + std::string(35, ' ') + "║\n";
  o += "║  Throughput: " + fixed(throughput, 12, 0) + " vec/s" + std::string(30, ' ') + "║\n";
  o += "║  Output:     " + fixed(static_cast<double>(output_bytes) / 1048576.0, 12, 1) + " MB" +
       std::string(33, ' ') + "║\n";
  o += kBottom;
  // Runs under 100 vectors are not judged. At dimension 128, 2000 vectors in 1 s fall below 5000
  // and warn; exactly 5000 does not, nor does the infinite rate of a zero time.
  if (vectors >= 100) {
    const double floor = throughput_floor(dim);
    if (floor > throughput) {
      o += "\n⚠️  ";
      o += fmt::format(
          "PERFORMANCE WARNING: {} vec/s is below minimum expected {:.0f} vec/s for {}D vectors.\n",
          fixed(throughput, 0, 0), floor, dim);
      o += "Possible causes:\n";
      o += "- LIRNDB_BATCH_SAFE_MODE=1 is set\n";
      o += "- Vectors are not contiguous in memory\n";
      o += "- Using wrong insertion primitive\n";
      o += "- System under memory pressure\n";
      o += "Set LIRNDB_DEBUG_PERF=1 for more details.\n";
    }
  }
  return o;
}

void print_perf_summary(uint64_t vectors, uint64_t dim, std::chrono::nanoseconds time,
                        uint64_t output_bytes) {
  write_stderr(render_perf_summary(vectors, dim, time, output_bytes));
  // If nothing has checked safe mode earlier, this call also prints the full box, between the
  // summary and the note.
  if (check_safe_mode()) {
    write_stderr("\n⚠️  Note: LIRNDB_BATCH_SAFE_MODE was active during this build.\n");
  }
}

}  // namespace lirndb_tools

// ProgressReporter: the insertion progress bar of build-index.
//
// The line is drawn from the template
//   "{msg} [{elapsed_precise}] [{bar:40.cyan/blue}] {pos}/{len} ({eta}) {per_sec}"
// with the cells "█▓▒░" (filled, two partly filled, empty). On a terminal it
// is redrawn in place at most 20 times a second; elsewhere only the final
// line is written. A reporter released unfinished is frozen where it stood.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lirndb_tools {

struct ProgressState {
  std::string message;
  uint64_t pos = 0;
  uint64_t len = 0;
  std::chrono::nanoseconds elapsed{0};
  bool color = false;  // ANSI cyan/blue on the bar
};

// The line for one state, without carriage return or newline. Pure.
std::string render_progress(const ProgressState& s);

class ProgressReporter {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Standard error; redraws only when it is a terminal; colour unless NO_COLOR.
  ProgressReporter(uint64_t len, std::string message);
  // Test seam: an explicit sink, terminal mode and clock.
  ProgressReporter(uint64_t len, std::string message, Sink sink, bool terminal, bool color,
                   std::function<std::chrono::steady_clock::time_point()> now);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void update(uint64_t pos);
  // Full length, message "Done"; the finished line stays.
  void finish();

  const ProgressState& state() const { return state_; }
  bool finished() const { return finished_; }

 private:
  void draw(bool force);
  void refresh_elapsed();

  ProgressState state_;
  Sink sink_;
  bool terminal_;
  bool finished_ = false;
  bool drawn_ = false;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace lirndb_tools

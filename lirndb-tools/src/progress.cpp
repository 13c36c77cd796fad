/*
 * Draws a one-line progress display and limits how often it is redrawn. The reporter keeps one
 * ProgressState, which update and finish change and render_progress turns into text. On a terminal
 * the constructor draws at once and later updates go through the time limit in draw. The last
 * line, with its newline, comes from finish or, failing that, from the destructor. Nothing here
 * locks, so calls on one reporter must not overlap.
 */
#include "lirndb-tools/src/progress.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "lirndb-tools/src/stderr_writer.h"

namespace lirndb_tools {

namespace {

constexpr int kBarCells = 40;
constexpr auto kMinRedraw = std::chrono::milliseconds(50);  // 20 redraws a second
constexpr const char* kCells[] = {"█", "▓", "▒", "░"};

// The day part appears only from 86400 seconds on: 90061 gives "1d 01:01:01".
std::string hms(uint64_t secs) {
  std::string out;
  if (secs >= 86400) out = fmt::format("{}d ", secs / 86400);
  secs %= 86400;
  return out + fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

// Compact time left: "0s", "42s", "7m", "3h", "2d".
std::string compact(uint64_t secs) {
  // Units are cut down, not rounded, so 119 seconds give "1m".
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  if (secs < 86400) return fmt::format("{}h", secs / 3600);
  return fmt::format("{}d", secs / 86400);
}

}  // namespace

std::string render_progress(const ProgressState& s) {
  const double secs = std::chrono::duration<double>(s.elapsed).count();
  // A zero length counts as complete, which also avoids a division by zero. Capping pos at len
  // keeps the bar within its 40 cells.
  const double frac =
      s.len == 0 ? 1.0 : static_cast<double>(std::min(s.pos, s.len)) / static_cast<double>(s.len);
  // Cells in eighths: whole cells are filled, the next one shows the rest
  // coarsely as one of the two partial glyphs.
  const double filled_exact = frac * kBarCells;
  int whole = static_cast<int>(filled_exact);
  double rest = filled_exact - whole;
  std::string filled, empty;
  for (int i = 0; i < whole; ++i) filled += kCells[0];
  int used = whole;
  // For 37 of 100, filled_exact is 14.8: 14 whole cells, then "▓" for the 0.8, then 25 empty ones.
  if (whole < kBarCells && rest > 0) {
    filled += rest >= 0.5 ? kCells[1] : kCells[2];
    ++used;
  }
  for (int i = used; i < kBarCells; ++i) empty += kCells[3];
  std::string bar = s.color ? "\x1b[36m" + filled + "\x1b[34m" + empty + "\x1b[0m" : filled + empty;

  const double rate = secs > 0 ? static_cast<double>(s.pos) / secs : 0.0;
  uint64_t eta = 0;
  // The estimate stays 0 before there is a rate and once pos reaches len. The second test also
  // keeps the unsigned subtraction from wrapping.
  if (rate > 0 && s.pos < s.len)
    eta = static_cast<uint64_t>(static_cast<double>(s.len - s.pos) / rate);
  return fmt::format("{} [{}] [{}] {}/{} ({}) {:.0f}/s", s.message,
                     hms(static_cast<uint64_t>(secs)), bar, s.pos, s.len, compact(eta), rate);
}

// NO_COLOR turns colour off by being set at all, even to an empty value.
ProgressReporter::ProgressReporter(uint64_t len, std::string message)
    : ProgressReporter(len, std::move(message), write_stderr, ::isatty(STDERR_FILENO) == 1,
                       ::isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr,
                       [] { return std::chrono::steady_clock::now(); }) {}

ProgressReporter::ProgressReporter(uint64_t len, std::string message, Sink sink, bool terminal,
                                   bool color,
                                   std::function<std::chrono::steady_clock::time_point()> now)
    : sink_(std::move(sink)), terminal_(terminal), now_(std::move(now)) {
  state_.message = std::move(message);
  state_.len = len;
  state_.color = color;
  start_ = now_();
  last_draw_ = start_;
  draw(true);
}

ProgressReporter::~ProgressReporter() {
  if (finished_) return;
  // Abandoned: freeze the current position and message.
  refresh_elapsed();
  if (terminal_) {
    sink_("\r\x1b[2K" + render_progress(state_) + "\n");
  } else {
    sink_(render_progress(state_) + "\n");
  }
}

void ProgressReporter::refresh_elapsed() {
  state_.elapsed = now_() - start_;
}

void ProgressReporter::update(uint64_t pos) {
  if (finished_) return;
  state_.pos = pos;
  draw(false);
}

void ProgressReporter::finish() {
  if (finished_) return;
  // The line shows the full length whatever the last update said, and the printed rate is worked
  // out from it.
  state_.pos = state_.len;
  state_.message = "Done";
  refresh_elapsed();
  finished_ = true;
  if (terminal_) {
    sink_("\r\x1b[2K" + render_progress(state_) + "\n");
  } else {
    sink_(render_progress(state_) + "\n");
  }
}

void ProgressReporter::draw(bool force) {
  if (!terminal_) return;  // no redraw stream off a terminal
  auto t = now_();
  // A skipped redraw loses nothing, since update has already stored the position and the next line
  // drawn shows it.
  if (!force && drawn_ && t - last_draw_ < kMinRedraw) return;
  last_draw_ = t;
  drawn_ = true;
  refresh_elapsed();
  // The escape clears the old line, so a shorter text leaves no remains. Without a newline the
  // next redraw lands on the same row.
  sink_("\r\x1b[2K" + render_progress(state_));
}

}  // namespace lirndb_tools

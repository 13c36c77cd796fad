// Logging of the bulk program: one process-wide spdlog logger writing to
// standard output, one line per record:
//
//   2026-01-02T03:04:05.123456Z  INFO message
//
// (UTC time stamp with microseconds, the level right-aligned in five
// columns, the message). Records are coloured with ANSI escapes unless
// NO_COLOR is set to a non-empty value; the terminal is not consulted.
//
// The filter comes from LIRNDB_LOG: comma-separated directives, each LEVEL
// or LOGGER=LEVEL, LEVEL one of trace, debug, info, warn, error, off (any
// case). A bare LEVEL applies to every logger; LOGGER=LEVEL to the logger of
// that name and the loggers whose names start with it followed by "::" or
// ".". A logger no directive covers is off. When the variable is unset, empty
// or does not parse, the default is "info", or "debug" with --verbose; a
// value that does not parse is dropped without any message.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirndb_bulk {

// Name of the program's logger.
inline constexpr const char* kLoggerName = "lirndb_bulk";

struct LogDirective {
  std::string target;  // empty: every logger
  spdlog::level::level_enum level;
};

class LogFilter {
 public:
  explicit LogFilter(std::vector<LogDirective> d) : directives_(std::move(d)) {}
  // Absent when `text` is empty or any directive is malformed.
  static std::optional<LogFilter> parse(std::string_view text);
  static LogFilter default_for(bool verbose);

  // The narrowest directive covering `logger`; off when none does.
  spdlog::level::level_enum level_for(std::string_view logger) const;

 private:
  std::vector<LogDirective> directives_;
};

// Colour unless `no_color` (the value of NO_COLOR, null when absent) is a
// non-empty, valid UTF-8 text.
bool colour_enabled(const char* no_color);

// Formats records in the layout above.
class LogFormatter final : public spdlog::formatter {
 public:
  explicit LogFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  bool colour_;
};

// The program's logger on `sink`, filtered by `env_filter` (the value of
// LIRNDB_LOG, null when unset) or the default for `verbose`.
std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink, bool verbose,
                                            const char* env_filter, const char* no_color);

// Reads LIRNDB_LOG and NO_COLOR and installs the logger on standard output
// as the process-wide default. Called once, after parsing.
void install_logger(bool verbose);

}  // namespace lirndb_bulk

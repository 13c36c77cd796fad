/*
 * Turns filter text into one level for the program's logger and prints its records in a fixed
 * layout. install_logger takes the settings from the environment, and make_logger parses them,
 * falls back to the default filter and applies the level. The sink is left at trace, so the
 * logger's level alone decides what is printed.
 */
#include "lirndb-tools/src/logging.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "lirndb-core/utf8.h"

namespace lirndb_bulk {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches whole names after lowering ASCII letters, whatever the locale: "Warn" is accepted,
// "warning" is not, and one unknown level makes parse() reject the entire filter.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// Colons and dots are allowed because covers() treats "::" and "." as separators in logger names.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A shared prefix is not enough, as what follows the target must be empty or start with a
// separator: "db" covers "db", "db::io" and "db.io", but not "dbx".
bool covers(std::string_view target, std::string_view logger) {
  if (target.empty()) return true;
  if (logger.substr(0, target.size()) != target) return false;
  const std::string_view rest = logger.substr(target.size());
  return rest.empty() || rest.substr(0, 2) == "::" || rest.front() == '.';
}

// Level names and colours, indexed by spdlog level (critical prints as ERROR).
constexpr const char* kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                      "ERROR", "ERROR", "  OFF"};
constexpr const char* kLevelColour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                        "\x1b[31m", "\x1b[31m", ""};

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  std::vector<LogDirective> out;
  bool any = false;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    // Blank parts are skipped, so ",info," parses like "info"; a text made of blank parts only
    // leaves `any` false and is refused below.
    if (!part.empty()) {
      any = true;
      // Splits at the first "=", and both sides are trimmed: "db = debug" yields target "db". A
      // second "=" ends up in the level text, which then fails to parse.
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        out.push_back({"", *level});
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return LogFilter(std::move(out));
}

LogFilter LogFilter::default_for(bool verbose) {
  return LogFilter({{"", verbose ? spdlog::level::debug : spdlog::level::info}});
}

// With "lirndb_bulk=debug,info" both directives cover "lirndb_bulk" and the longer target gives
// debug, whatever their order. Two covering targets of equal length are the same text, so the
// later one acts as an override.
spdlog::level::level_enum LogFilter::level_for(std::string_view logger) const {
  const LogDirective* best = nullptr;
  for (const LogDirective& d : directives_) {
    // Longer targets are narrower; among equals the later one wins.
    if (covers(d.target, logger) && (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best == nullptr ? spdlog::level::off : best->level;
}

bool colour_enabled(const char* no_color) {
  if (no_color == nullptr || no_color[0] == '\0') return true;
  return !lirndb_core::is_valid_utf8(no_color);
}

void LogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::seconds;
  const auto since_epoch = msg.time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  // The cast to seconds cuts towards zero, which leaves a negative remainder before the epoch:
  // -0.25 s gives second 0 and -250000 microseconds, corrected below to second -1 and 750000.
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  if (micros < 0) {  // times before the epoch
    micros += 1000000;
    --t;
  }
  // gmtime_r fills this local struct, whereas gmtime would use a buffer shared between threads.
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto level = static_cast<size_t>(msg.level);
  // The bound check keeps a level outside the table from indexing past its end.
  const char* level_text = level < std::size(kLevelText) ? kLevelText[level] : "?????";
  auto out = std::back_inserter(dest);
  if (colour_) fmt::format_to(out, "\x1b[2m");
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colour_) {
    fmt::format_to(out, "\x1b[0m {}{}\x1b[0m ",
                   level < std::size(kLevelColour) ? kLevelColour[level] : "", level_text);
  } else {
    fmt::format_to(out, " {} ", level_text);
  }
  // The payload is appended as it is, not passed through fmt again, so braces in a message stay
  // literal.
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  dest.push_back('\n');
}

// spdlog clones a formatter when it needs one per sink; the copy must keep the colour choice.
std::unique_ptr<spdlog::formatter> LogFormatter::clone() const {
  return std::make_unique<LogFormatter>(colour_);
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink, bool verbose,
                                            const char* env_filter, const char* no_color) {
  std::optional<LogFilter> filter;
  // A string_view must not be built from a null pointer, hence the test before parsing.
  if (env_filter != nullptr) filter = LogFilter::parse(env_filter);
  // Catches both an unset and a malformed filter.
  if (!filter) filter = LogFilter::default_for(verbose);
  sink->set_formatter(std::make_unique<LogFormatter>(colour_enabled(no_color)));
  sink->set_level(spdlog::level::trace);
  auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
  // The level is worked out once, here; the filter is not kept, so a later change of the variable
  // has no effect on this logger.
  logger->set_level(filter->level_for(kLoggerName));
  return logger;
}

void install_logger(bool verbose) {
  auto logger = make_logger(std::make_shared<spdlog::sinks::stdout_sink_mt>(), verbose,
                            std::getenv("LIRNDB_LOG"), std::getenv("NO_COLOR"));
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace lirndb_bulk

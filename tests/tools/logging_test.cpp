// Log filter directives, the record layout and colour choice.
#include "lirndb-tools/src/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cctype>
#include <sstream>

namespace lirndb_bulk {
namespace {

using spdlog::level::level_enum;

// Each row parses one filter text and asks for the level it gives kLoggerName. A logger that no
// directive applies to gets off, which is why "other=debug" expects off and not debug. A bare
// level such as "warn" applies to a logger without naming it.
TEST(LogFilterTest, DirectivesAndTheirLevels) {
  const struct {
    const char* text;
    level_enum level;  // for the program's logger
  } good[] = {
      {"warn", spdlog::level::warn},
      {"DEBUG", spdlog::level::debug},
      {" trace ", spdlog::level::trace},
      {"off", spdlog::level::off},
      {"lirndb_bulk=trace", spdlog::level::trace},
      {"info,lirndb_bulk=error", spdlog::level::err},
      {"lirndb_bulk=error,info", spdlog::level::err},  // the narrower directive wins
      {"other=debug", spdlog::level::off},             // covers no logger of ours
      {"lirndb=debug", spdlog::level::off},            // prefixes stop at "::" or "."
      {"warn,,", spdlog::level::warn},
  };
  for (const auto& g : good) {
    auto f = LogFilter::parse(g.text);
    ASSERT_TRUE(f.has_value()) << g.text;
    EXPECT_EQ(f->level_for(kLoggerName), g.level) << g.text;
  }
  // The name "lirndb_bulk::io" matches both directives and the longer one decides, so it gets
  // trace. "lirndb_bulk::iox" merely begins with the same letters, so it falls back to the warn of
  // "lirndb_bulk".
  auto nested = LogFilter::parse("lirndb_bulk=warn,lirndb_bulk::io=trace");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->level_for("lirndb_bulk::io"), spdlog::level::trace);
  EXPECT_EQ(nested->level_for("lirndb_bulk::iox"), spdlog::level::warn);

  // One bad directive rejects the whole text, as "warn,nonsense" shows. Empty items are skipped,
  // but at least one directive must remain: "warn,," parses while " , " does not.
  for (const char* bad :
       {"", " , ", "verbose", "info=", "=info", "a b=info", "x[span]=info", "warn,nonsense", "5"}) {
    EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(LogFilter::default_for(false).level_for(kLoggerName), spdlog::level::info);
  EXPECT_EQ(LogFilter::default_for(true).level_for(kLoggerName), spdlog::level::debug);
}

// Logs one record of each level through a logger made as the program makes
// it; returns what reached the sink.
std::string log_all(bool verbose, const char* env_filter, const char* no_color = "1") {
  // The sink keeps a reference to this stream, so the stream is declared first and outlives the
  // logger.
  std::ostringstream out;
  auto logger = make_logger(std::make_shared<spdlog::sinks::ostream_sink_st>(out), verbose,
                            env_filter, no_color);
  logger->trace("t");
  logger->debug("d");
  logger->info("i");
  logger->warn("w");
  logger->error("e");
  return out.str();
}

// Whether `line` is "YYYY-MM-DDTHH:MM:SS.ffffffZ LEVEL m" with a five-column level.
bool is_record_line(const std::string& line) {
  // A 'd' stands for a digit and other characters must match as they are. The shape is 28
  // characters long; the level (5), a blank and a one-letter message add 7, so a good line has 35.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() != shape.size() + 7) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                        : line[i] != shape[i]) {
      return false;
    }
  }
  const std::string level = line.substr(shape.size(), 5);
  const bool known = level == "TRACE" || level == "DEBUG" || level == " INFO" || level == " WARN" ||
                     level == "ERROR";
  return known && line[shape.size() + 5] == ' ';
}

// Reduces a log to the last letter of each line. As log_all writes one-letter messages, "iwe"
// means info, warn and error got through. back() needs a non-empty line.
std::string levels_shown(const std::string& log) {
  std::string shown;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) shown += line.back();
  return shown;
}

TEST(LoggerTest, FilterFromEnvironmentWinsOverVerbose) {
  EXPECT_EQ(levels_shown(log_all(false, nullptr)), "iwe");
  EXPECT_EQ(levels_shown(log_all(true, nullptr)), "diwe");
  EXPECT_EQ(levels_shown(log_all(true, "warn")), "we");
  EXPECT_EQ(levels_shown(log_all(false, "trace")), "tdiwe");
  // A value that does not parse is dropped silently: the default applies.
  EXPECT_EQ(levels_shown(log_all(false, "nonsense=")), "iwe");
  EXPECT_EQ(levels_shown(log_all(true, "nonsense=")), "diwe");
}

TEST(LoggerTest, RecordLayoutAndColour) {
  const std::string plain = log_all(false, "trace", "1");
  std::istringstream lines(plain);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_TRUE(is_record_line(line)) << line;
  EXPECT_EQ(n, 5);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  // Null, empty and a byte that is not valid UTF-8 all leave colour on. The cast gives the list
  // one element type, since a bare nullptr would stop its deduction.
  for (const char* colour_on : {static_cast<const char*>(nullptr), "", "\xff"}) {
    const std::string coloured = log_all(false, "info", colour_on);
    EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m i\n"), std::string::npos) << coloured;
  }

  // A fixed time stamp renders exactly, in UTC.
  LogFormatter f(false);
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1767323045123456));
  spdlog::details::log_msg msg(t, spdlog::source_loc{}, "lirndb_bulk", spdlog::level::warn,
                               "hello");
  spdlog::memory_buf_t buf;
  // Calling the formatter directly keeps the clock out of the result. The newline comes from the
  // formatter too.
  f.format(msg, buf);
  EXPECT_EQ(std::string(buf.data(), buf.size()), "2026-01-02T03:04:05.123456Z  WARN hello\n");
}

}  // namespace
}  // namespace lirndb_bulk

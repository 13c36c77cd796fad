/*
 * Checks the safe-mode switch, the resource-fault report, the throughput summary and the UTF-8
 * environment lookup. Environment cases set a variable through a scoped guard that puts the former
 * state back, so one case does not leak into the next. Report cases feed fixed samples and
 * durations instead of measuring, which makes the rendered text repeatable. Full layouts are
 * compared with golden files, while thresholds are probed on both sides by searching for the
 * warning text.
 */
#include "lirndb-tools/src/guardrails.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace lirndb_tools {
namespace {

using namespace std::chrono_literals;

// Returns the file's bytes unchanged, so whitespace and the final newline count in the comparison.
// A file that cannot be opened yields an empty string.
std::string golden(const char* name) {
  std::ifstream in(std::string(LIRNDB_SOURCE_DIR) + "/tests/tools/golden/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets a variable, or unsets it when value is null, and restores the earlier state on destruction.
// An empty old_ means the variable was not set before, which differs from set but empty.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value must be copied before setenv, which may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Guardrails, SafeModeValues) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only "1" and "true" in any letter case switch it on; spaces are not trimmed, and a byte that
  // is not UTF-8 counts as off.
  const Case cases[] = {{"1", true},      {"true", true},  {"TRUE", true},  {"TrUe", true},
                        {"2", false},     {"0", false},    {"yes", false},  {"", false},
                        {" true", false}, {"\xff", false}, {nullptr, false}};
  for (const auto& c : cases) {
    EnvGuard env("LIRNDB_BATCH_SAFE_MODE", c.value);
    EXPECT_EQ(check_safe_mode(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(Guardrails, SafeModeBoxIsFramedAt62Columns) {
  std::string box = render_safe_mode_box();
  EXPECT_EQ(box.rfind("\n╔", 0), 0u);
  std::istringstream lines(box);
  std::string line;
  std::getline(lines, line);  // the leading empty line
  while (std::getline(lines, line) && !line.empty()) {
    size_t cps = 0;
    // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a three-byte frame
    // character adds one: 62 columns plus two ends give 64.
    for (unsigned char c : line) cps += (c & 0xC0) != 0x80;
    // "×" is one column; every framed line is 62 columns between its ends.
    EXPECT_EQ(cps, 64u) << line;
  }
}

TEST(Guardrails, FaultReportGolden) {
  ResourceSample start{
      .minor_faults = 100, .major_faults = 5, .max_rss_kb = 0, .user_us = 500, .sys_us = 0};
  ResourceSample end{.minor_faults = 152,
                     .major_faults = 1006,
                     .max_rss_kb = 2048,
                     .user_us = 1'000'500,
                     .sys_us = 1'000'000};
  // The report works on differences: 52 minor and 1001 major faults, with 1 s each of user and
  // system time, over 2 s of wall time.
  FaultReport r = FaultTelemetry::report_from("insert", start, end, 2.0);
  EXPECT_EQ(r.render(), golden("fault_report.txt"));
}

TEST(Guardrails, FaultWarningsAtTheirBoundaries) {
  // With a zero start sample and one second of wall time, the arguments are the differences and
  // the fault rate equals the count.
  auto report = [](uint64_t major, uint64_t user, uint64_t sys) {
    ResourceSample end{
        .minor_faults = 0, .major_faults = major, .max_rss_kb = 0, .user_us = user, .sys_us = sys};
    return FaultTelemetry::report_from("x", ResourceSample{}, end, 1.0).render();
  };
  EXPECT_EQ(report(1000, 10, 0).find("MAJOR FAULT"), std::string::npos);
  EXPECT_EQ(report(1000, 10, 0).find("SUGGESTION"), std::string::npos);
  EXPECT_NE(report(1001, 10, 0).find("HIGH MAJOR FAULT COUNT: 1001 faults (1001/s)"),
            std::string::npos);
  EXPECT_NE(report(1001, 10, 0).find("SUGGESTION"), std::string::npos);
  EXPECT_EQ(report(0, 0, 999).find("SYSTEM TIME"), std::string::npos);     // user 0: ratio 0
  EXPECT_EQ(report(0, 1000, 500).find("SYSTEM TIME"), std::string::npos);  // r = 0.5
  EXPECT_NE(report(0, 1000, 501).find("SYSTEM TIME"), std::string::npos);
  // A failed read at the end reports zeros; counters never go negative.
  FaultReport zero =
      FaultTelemetry::report_from("x", ResourceSample{.minor_faults = 9}, std::nullopt, 3.0);
  EXPECT_EQ(zero.minor_faults, 0u);
  // Without an end sample, even the 3.0 s passed in is dropped.
  EXPECT_EQ(zero.wall_seconds, 0.0);
  FaultReport back = FaultTelemetry::report_from("x", ResourceSample{.minor_faults = 9},
                                                 ResourceSample{.minor_faults = 3}, 1.0);
  // 3 - 9 would wrap around in unsigned arithmetic; it is clamped to 0.
  EXPECT_EQ(back.minor_faults, 0u);
}

TEST(Guardrails, PerfSummaryGoldenAndFloors) {
  EXPECT_EQ(render_perf_summary(100, 128, 1s, 1572864), golden("perf_summary.txt"));
  struct Floor {
    uint64_t dim;
    double floor;
  };
  // Upper bounds are inclusive: 128 still has the 5000 floor, 129 drops to 3000.
  for (auto f :
       {Floor{1, 5000}, Floor{128, 5000}, Floor{129, 3000}, Floor{384, 3000}, Floor{385, 1500},
        Floor{768, 1500}, Floor{769, 750}, Floor{1536, 750}, Floor{1537, 300}}) {
    EXPECT_EQ(throughput_floor(f.dim), f.floor) << f.dim;
  }
  auto warns = [](uint64_t n, uint64_t dim, std::chrono::nanoseconds t) {
    return render_perf_summary(n, dim, t, 0).find("PERFORMANCE WARNING") != std::string::npos;
  };
  EXPECT_FALSE(warns(99, 128, 100s));  // under 100 vectors: never
  EXPECT_FALSE(warns(5000, 128, 1s));  // exactly the floor
  EXPECT_TRUE(warns(4999, 128, 1s));
  EXPECT_FALSE(warns(3000, 384, 1s));
  EXPECT_TRUE(warns(1499, 385, 1s));
  EXPECT_FALSE(warns(100, 128, 0s));  // infinite throughput
  // Zero elapsed time gives inf for a positive count and NaN for 0 / 0, both padded like ordinary
  // numbers.
  std::string inf = render_perf_summary(100, 128, 0s, 0);
  EXPECT_NE(inf.find("         inf vec/s"), std::string::npos);
  std::string nan = render_perf_summary(0, 128, 0s, 0);
  EXPECT_NE(nan.find("         NaN vec/s"), std::string::npos);
  EXPECT_NE(render_perf_summary(10, 8, 1500ms, 0).find("        1.50s"), std::string::npos);
}

TEST(Guardrails, EnvUtf8) {
  EnvGuard a("LIRNDB_TEST_ENV", "");
  EXPECT_EQ(env_utf8("LIRNDB_TEST_ENV"), std::optional<std::string>(""));
  // 0xC3 needs a continuation byte and 0x28 is not one, so the lookup gives nullopt. This guard is
  // destroyed first and restores "", then the outer one restores the original state.
  EnvGuard b("LIRNDB_TEST_ENV", "\xc3\x28");
  EXPECT_EQ(env_utf8("LIRNDB_TEST_ENV"), std::nullopt);
}

}  // namespace
}  // namespace lirndb_tools

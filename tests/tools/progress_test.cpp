/*
 * Checks how a progress state becomes a line of text and when a reporter writes it. The reporter
 * tests replace output and clock with Fake, which gathers the text in a string and holds a time
 * that moves when a test moves it. The callbacks point into Fake, so it must outlive its reporter.
 * Inner scopes end the reporter before the final checks, because destroying an unfinished one also
 * writes a line.
 */
#include "lirndb-tools/src/progress.h"

#include <gtest/gtest.h>

namespace lirndb_tools {
namespace {

using namespace std::chrono_literals;

// Repeats a string, not a char, because a bar cell takes several bytes in UTF-8.
std::string cells(const char* c, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += c;
  return s;
}

TEST(Progress, RenderTable) {
  struct Case {
    ProgressState s;
    std::string line;
  };
  // At 500 of 1000 after 10 s, half of 40 cells is 20, the rate is 50/s and the remaining 500 need
  // 10 s. At 10 of 1000 the bar is 0.4 cells long, drawn as one partial cell.
  const std::vector<Case> cases = {
      {{"Done", 0, 0, 0s, false}, "Done [00:00:00] [" + cells("█", 40) + "] 0/0 (0s) 0/s"},
      {{"Inserting", 0, 1000, 0s, false},
       "Inserting [00:00:00] [" + cells("░", 40) + "] 0/1000 (0s) 0/s"},
      {{"Inserting", 500, 1000, 10s, false},
       "Inserting [00:00:10] [" + cells("█", 20) + cells("░", 20) + "] 500/1000 (10s) 50/s"},
      {{"Inserting", 10, 1000, 3725s, false},
       "Inserting [01:02:05] [" + cells("▒", 1) + cells("░", 39) + "] 10/1000 (4d) 0/s"},
      {{"Done", 1000, 1000, 90061s, false},
       "Done [1d 01:01:01] [" + cells("█", 40) + "] 1000/1000 (0s) 0/s"},
      {{"Inserting", 1, 2, 1s, true},
       "Inserting [00:00:01] [\x1b[36m" + cells("█", 20) + "\x1b[34m" + cells("░", 20) +
           "\x1b[0m] 1/2 (1s) 1/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_progress(c.s), c.line);
}

struct Fake {
  std::string out;
  std::chrono::steady_clock::time_point t{};
  ProgressReporter make(uint64_t len, bool terminal) {
    return ProgressReporter(
        len, "Inserting", [this](std::string_view s) { out += s; }, terminal, false,
        [this] { return t; });
  }
};

TEST(Progress, OffATerminalOnlyTheFinalLineIsWritten) {
  Fake f;
  {
    auto r = f.make(10, false);
    for (uint64_t i = 1; i <= 10; ++i) r.update(i);
    EXPECT_EQ(f.out, "");
    r.finish();
  }
  EXPECT_EQ(f.out, "Done [00:00:00] [" + cells("█", 40) + "] 10/10 (0s) 0/s\n");
}

TEST(Progress, AbandonedBarFreezesWhereItStood) {
  Fake f;
  {
    auto r = f.make(30, false);
    r.update(10);
    r.update(20);
  }
  EXPECT_EQ(f.out.find("Inserting [00:00:00] ["), 0u);
  EXPECT_NE(f.out.find("] 20/30 ("), std::string::npos);
  EXPECT_EQ(f.out.back(), '\n');

  Fake g;
  {
    auto r = g.make(0, false);
    r.finish();
  }
  EXPECT_NE(g.out.find("Done"), std::string::npos);
  EXPECT_NE(g.out.find(" 0/0 "), std::string::npos);
}

TEST(Progress, TerminalRedrawsAtMostTwentyTimesASecond) {
  Fake f;
  auto r = f.make(1000, true);
  size_t initial = f.out.size();
  EXPECT_GT(initial, 0u);
  for (int i = 1; i <= 100; ++i) {
    f.t += 10ms;  // 100 updates over one second
    r.update(static_cast<uint64_t>(i));
  }
  size_t redraws = 0;
  for (size_t p = f.out.find('\r'); p != std::string::npos; p = f.out.find('\r', p + 1)) ++redraws;
  EXPECT_LE(redraws, 21u);  // the first draw plus at most 20
  EXPECT_GE(redraws, 15u);
  r.finish();
  // finish() moves the count from 100 to the full 1000, hence 1000/s after one second.
  EXPECT_EQ(f.out.substr(f.out.rfind('\r')),
            "\r\x1b[2KDone [00:00:01] [" + cells("█", 40) + "] 1000/1000 (0s) 1000/s\n");
}

}  // namespace
}  // namespace lirndb_tools

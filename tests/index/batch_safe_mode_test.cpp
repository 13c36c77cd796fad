// The batch safe-mode switch and its warning box.
#include "lirndb-index/src/batch_safe_mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

namespace lirndb_index {
namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "║" is three bytes but counts
// once, so box widths compare as characters.
size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(BatchSafeMode, BoxLinesAreSixtyFourCharactersBetweenEmptyLines) {
  const std::string box = render_batch_safe_mode_box();
  std::vector<std::string> lines;
  std::stringstream in(box);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline yields nothing after the final newline, so seven lines are an empty one, five of box
  // and another empty one.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(box.back(), '\n');
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "");
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(code_points(lines[i]), 64u) << lines[i];
  EXPECT_EQ(lines[2], "║  WARNING: LIRNDB_BATCH_SAFE_MODE=1 is active                 ║");
  EXPECT_EQ(lines[1].substr(0, 3), "╔");
}

TEST(BatchSafeMode, SwitchIsReadAtEveryCall) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true},   {"TRUE", true}, {"tRuE", true}, {"yes", false},
               {" 1", false}, {"", false},    {"0", false}};
  for (const auto& c : cases) {
    // The 1 overwrites the previous case's value. A switch that cached its first answer, true for
    // "1", would fail at "yes".
    setenv("LIRNDB_BATCH_SAFE_MODE", c.value, 1);
    EXPECT_EQ(batch_safe_mode_on(), c.on) << '"' << c.value << '"';
  }
  // Covers the unset variable, distinct from the empty value above, and leaves nothing set for
  // later tests in this process.
  unsetenv("LIRNDB_BATCH_SAFE_MODE");
  EXPECT_FALSE(batch_safe_mode_on());
}

}  // namespace
}  // namespace lirndb_index

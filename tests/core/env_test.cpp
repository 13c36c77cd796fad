/*
 * Puts each table value in turn into one environment variable and checks env_switch_on against it:
 * 1 and true in mixed case are on, while unset, empty, padded or longer text is off.
 */
#include "lirndb-core/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace lirndb_core {
namespace {

TEST(EnvTest, SwitchValues) {
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  const Case cases[] = {{"1", true},      {"true", true}, {"TRUE", true},   {"tRuE", true},
                        {nullptr, false}, {"", false},    {"yes", false},   {" 1", false},
                        {"1 ", false},    {"0", false},   {"truee", false}, {"\xff", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // setenv needs a string, so a null row removes the value the previous row left.
    if (c.value == nullptr) {
      ::unsetenv("LIRNDB_TEST_SWITCH");
    } else {
      ::setenv("LIRNDB_TEST_SWITCH", c.value, 1);
    }
    EXPECT_EQ(env_switch_on("LIRNDB_TEST_SWITCH"), c.on);
  }
  ::unsetenv("LIRNDB_TEST_SWITCH");
}

}  // namespace
}  // namespace lirndb_core

/*
 * Checks that an unconfigured table gets defaults carrying the registry's own policy, 3 here, that
 * a configured record comes back field for field, and that configuring again replaces it while
 * other tables keep the defaults.
 */
#include "lirndb-storage/src/index_policy.h"

#include <gtest/gtest.h>

namespace lirndb_storage {
namespace {

TEST(TableIndexRegistry, DefaultsUntilConfiguredThenExactRecord) {
  TableIndexRegistry reg(3);
  TableIndexConfig d = reg.get_config("users");
  EXPECT_EQ(d, (TableIndexConfig{"users", 4, 16777216, true, 3}));
  EXPECT_EQ(reg.get_config("users"), d);  // asking does not store

  TableIndexConfig c{"users", 9, 10, false, 0};
  reg.configure_table(c);
  EXPECT_EQ(reg.get_config("users"), c);
  c.policy = 2;
  reg.configure_table(c);  // replaces
  EXPECT_EQ(reg.get_config("users").policy, 2);
  EXPECT_EQ(reg.get_config("other").policy, 3);
}

}  // namespace
}  // namespace lirndb_storage

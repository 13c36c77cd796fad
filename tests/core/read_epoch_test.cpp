/*
 * Checks when the blocks handed to a RetireList are let go, relative to the ReadSections that are
 * open at the time. Each test retires the address of token_ with count_free, which releases
 * nothing and only counts, so g_freed tells how many blocks the list has freed so far.
 */
#include "lirndb-core/read_epoch.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace lirndb_core {
namespace {

int g_freed = 0;
void count_free(void*) {
  ++g_freed;
}

class ReadEpochTest : public ::testing::Test {
 protected:
  void SetUp() override { g_freed = 0; }
  int token_ = 0;
};

TEST_F(ReadEpochTest, ARetiredBlockWaitsForAReaderOfAnotherThread) {
  RetireList list;
  std::promise<void> inside, leave;
  std::thread reader([&, go = leave.get_future()]() mutable {
    ReadSection section;
    inside.set_value();
    go.wait();
  });
  inside.get_future().wait();
  list.retire(&token_, &count_free);
  // Four passes rather than one: the open section must hold the block however often reclaim runs.
  for (int i = 0; i < 4; ++i) list.reclaim();
  EXPECT_EQ(g_freed, 0);
  EXPECT_EQ(list.size(), 1u);
  leave.set_value();
  reader.join();
  list.reclaim();
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(list.size(), 0u);
}

TEST_F(ReadEpochTest, NestedSectionsHoldUntilTheOutermostEnds) {
  RetireList list;
  {
    ReadSection outer;
    { ReadSection inner; }
    list.retire(&token_, &count_free);
    list.reclaim();
    EXPECT_EQ(g_freed, 0);
  }
  list.reclaim();
  EXPECT_EQ(g_freed, 1);
}

TEST_F(ReadEpochTest, ASectionEnteredAfterTheEpochMovedOnHoldsNothingBack) {
  RetireList list;
  list.retire(&token_, &count_free);
  ReadEpoch::try_advance();
  ReadEpoch::try_advance();
  ReadSection late;  // entered after the block could no longer be found
  list.reclaim();
  EXPECT_EQ(g_freed, 1);
}

TEST_F(ReadEpochTest, DroppingTheListFreesEverything) {
  {
    RetireList list;
    ReadSection section;
    // Locals are destroyed in reverse order, so section ends before the list's destructor runs.
    // The same address retired three times counts as three blocks.
    for (int i = 0; i < 3; ++i) list.retire(&token_, &count_free);
  }
  EXPECT_EQ(g_freed, 3);
}

}  // namespace
}  // namespace lirndb_core

// Multi-process cases that wait out the 5 s timeouts, or kill writers many
// times over.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/process_coordination.h"
#include "storage/support/durable_storage_peer.h"
#include "storage/support/multi_process.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using namespace std::chrono_literals;
using lirndb_test::commit_keys;
using lirndb_test::log_reads_to_end;
using lirndb_test::mp_key;
using lirndb_test::ScratchDir;
using lirndb_test::wait_child;

TxnHandle begin(Database& db) {
  uint64_t id = *raw(db).storage().begin_with_mode(2);
  return TxnHandle{id, id};
}

TEST(MultiProcessSlow, LiveForeignHolderMakesWritesFailAfterFiveSeconds) {
  ScratchDir dir;
  auto opened = Database::open_concurrent(dir.path());
  ASSERT_TRUE(opened.ok());
  auto db = std::move(opened).value();
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(sleeper, 0);
  ConcurrentMvcc& mvcc = *db->concurrent_mvcc();
  mvcc.header().writer.store(static_cast<uint32_t>(sleeper));
  const std::string expected = "Lock error: Writer lock held by process " + std::to_string(sleeper);

  auto t = begin(*db);
  auto t0 = std::chrono::steady_clock::now();
  lirndb_core::Status put = db->put(t, "k", "v");
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().to_string(), expected);
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 7s);
  EXPECT_EQ(mvcc.header().writer.load(), static_cast<uint32_t>(sleeper));
  EXPECT_EQ(*db->get(t, "k"), std::nullopt) << "nothing is written";
  EXPECT_EQ(db->counters().bytes_written.load(), 2u) << "counted all the same";

  ::kill(sleeper, SIGKILL);
  EXPECT_EQ(wait_child(sleeper), 128 + SIGKILL);
  // Now the holder is gone: the slot is taken over.
  ASSERT_TRUE(db->put(t, "k", "v").ok());
  ASSERT_TRUE(db->commit(t).ok());
}

TEST(MultiProcessSlow, ExclusiveOpenFailsWhileAMultiProcessOpenIsInside) {
  ScratchDir dir;
  auto mp = Database::open_concurrent(dir.path());
  ASSERT_TRUE(mp.ok());
  auto exclusive = Database::open_with_config(dir.path(), DatabaseConfig{});
  ASSERT_FALSE(exclusive.ok());
  EXPECT_EQ(exclusive.error().kind(), lirndb_core::LirnDBError::Kind::Lock);
  mp->reset();
  EXPECT_TRUE(Database::open_with_config(dir.path(), DatabaseConfig{}).ok());
}

// Writers are SIGKILLed at random moments, inside or outside the slot and
// their log writes; the survivor's commits all stay and the log stays
// readable to its end.
TEST(MultiProcessSlow, WritersKilledAtRandomNeverCostOthersTheirCommits) {
  ScratchDir dir;
  std::mt19937 rng(12345);
  auto opened = Database::open_concurrent(dir.path());
  ASSERT_TRUE(opened.ok());
  auto db = std::move(opened).value();
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    pid_t victim = ::fork();
    if (victim == 0) {
      auto own = Database::open_concurrent(dir.path());
      if (!own.ok()) ::_exit(10);
      // Large values make log writes span many pages.
      for (int c = 0;; ++c) {
        auto t = raw(**own).storage().begin_with_mode(2);
        if (!t.ok()) ::_exit(11);
        TxnHandle h{*t, *t};
        for (int i = 0; i < 8; ++i) {
          (void)(*own)->put(h, mp_key(100 + round, c, i), std::string(64 * 1024, 'v'));
        }
        (void)(*own)->commit(h);
      }
    }
    ASSERT_GT(victim, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(victim, SIGKILL);
    EXPECT_EQ(wait_child(victim), 128 + SIGKILL);
    ASSERT_EQ(commit_keys(*db, round, 1, 10), 0) << "round " << round;
  }
  db.reset();
  ASSERT_TRUE(log_reads_to_end(dir / "wal.log"));
  opened = Database::open_concurrent(dir.path());
  ASSERT_TRUE(opened.ok());
  db = std::move(opened).value();
  auto r = begin(*db);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 10; ++i) {
      auto v = db->get(r, mp_key(round, 0, i));
      ASSERT_TRUE(v.ok() && v->has_value()) << mp_key(round, 0, i);
    }
  }
}

}  // namespace
}  // namespace lirndb_storage

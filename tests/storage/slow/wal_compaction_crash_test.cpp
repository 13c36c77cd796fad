// A child process commits and compacts its log in turn and is killed
// (SIGKILL) at a random moment, mostly inside a compaction: every reopen
// must show the whole committed state, every acknowledged commit included.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/crash_rounds.h"
#include "storage/support/durable_storage_peer.h"
#include "storage/support/scratch_dir.h"
#include "support/child_process.h"

namespace lirndb_storage {
namespace {

using State = std::map<std::string, std::string>;

TxnHandle begin_txn(Database& db) {
  auto id = raw(db).storage().begin_transaction();
  EXPECT_TRUE(id.ok());
  return TxnHandle{*id, *id};
}

State read_all(Database& db) {
  TxnHandle t = begin_txn(db);
  auto pairs = db.scan_unchecked(t, "");
  EXPECT_TRUE(pairs.ok());
  (void)db.commit(t);
  return State(pairs->begin(), pairs->end());
}

std::string round_key(int round, uint32_t n) {
  return fmt::format("round/{:02}/{:06}", round, n);
}

// Commits one key, reports it on the pipe, compacts; forever.
[[noreturn]] void child_main(const std::filesystem::path& dir, int round, lirndb_test::Pipe& out) {
  auto db = Database::open_with_config(dir, DatabaseConfig{});
  if (!db.ok()) _exit(3);
  for (uint32_t n = 0;; ++n) {
    TxnHandle t = begin_txn(**db);
    if (!(*db)->put(t, round_key(round, n), std::to_string(n)).ok()) _exit(4);
    if (!(*db)->commit(t).ok()) _exit(5);
    if (!out.send(n)) _exit(6);
    if (!raw(**db).wal()->compact().ok()) _exit(7);
  }
}

TEST(WalCompactionCrash, EveryReopenShowsTheWholeCommittedState) {
  lirndb_test::ScratchDir dir;
  State expected;
  {
    // 2000 keys, half of them overwritten, a quarter deleted: a log with
    // plenty for a compaction to drop.
    auto db = *Database::open_with_config(dir.path(), DatabaseConfig{});
    for (int pass = 0; pass < 3; ++pass) {
      for (int batch = 0; batch < 20; ++batch) {
        TxnHandle t = begin_txn(*db);
        for (int i = batch * 100; i < batch * 100 + 100; ++i) {
          const std::string key = fmt::format("base/{:05}", i);
          if (pass == 0) {
            ASSERT_TRUE(db->put(t, key, std::string(40, 'a')).ok());
            expected[key] = std::string(40, 'a');
          } else if (pass == 1 && i % 2 == 0) {
            ASSERT_TRUE(db->put(t, key, "overwritten").ok());
            expected[key] = "overwritten";
          } else if (pass == 2 && i % 4 == 1) {
            ASSERT_TRUE(db->delete_key(t, key).ok());
            expected.erase(key);
          }
        }
        ASSERT_TRUE(db->commit(t).ok());
      }
    }
  }
  const int rounds = lirndb_test::crash_rounds_from_env(50);
  std::mt19937 rng(19);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    lirndb_test::ReportingChild child(
        [&](lirndb_test::Pipe& out) { child_main(dir.path(), round, out); });
    ASSERT_TRUE(child.started());
    // The first acknowledgement says the child is in its loop.
    uint32_t n = 0;
    ASSERT_TRUE(child.receive(&n));
    child.kill_after(std::chrono::microseconds(delay_us(rng)));
    int status = 0;
    ASSERT_TRUE(child.wait(&status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    uint32_t acked = n;
    while (child.receive(&n)) acked = n;

    for (uint32_t i = 0; i <= acked; ++i) expected[round_key(round, i)] = std::to_string(i);
    auto db = Database::open_with_config(dir.path(), DatabaseConfig{});
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    State found = read_all(**db);
    // The commit the kill interrupted may or may not have made it.
    const std::string next = round_key(round, acked + 1);
    if (auto it = found.find(next); it != found.end()) expected[next] = it->second;
    ASSERT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace lirndb_storage

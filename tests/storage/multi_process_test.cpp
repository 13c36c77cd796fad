// Databases opened by several processes at once: the shared log keeps every
// process's commits, the writer slot survives a holder that died inside it,
// the shared commit counter triggers the gc, and exclusive opens are kept out.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/process_coordination.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/durable_storage_peer.h"
#include "storage/support/multi_process.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using lirndb_test::commit_keys;
using lirndb_test::log_reads_to_end;
using lirndb_test::mp_key;
using lirndb_test::ScratchDir;
using lirndb_test::wait_child;

std::shared_ptr<Database> open_mp(const std::filesystem::path& dir) {
  auto db = Database::open_concurrent(dir);
  EXPECT_TRUE(db.ok()) << db.error().to_string();
  return db.ok() ? std::move(db).value() : nullptr;
}

TxnHandle begin_txn(Database& db) {
  uint64_t id = *raw(db).storage().begin_with_mode(2);
  return TxnHandle{id, id};
}

class ConcurrentWriters : public ::testing::TestWithParam<int> {};

// Each process commits 100 x 50 distinct keys at the same time as the
// others; after a reopen every key is there and the log decodes to its end.
TEST_P(ConcurrentWriters, EveryProcessKeepsEveryCommit) {
  constexpr int kCommits = 100;
  constexpr int kKeys = 50;
  const int procs = GetParam();
  ScratchDir dir;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int w = 0; w < procs; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      // Odd writers open while the even ones are already committing.
      std::shared_ptr<Database> db;
      if (w % 2 == 0) {
        auto opened = Database::open_concurrent(dir.path());
        if (!opened.ok()) ::_exit(10);
        db = std::move(opened).value();
      }
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(11);  // start together at EOF
      if (!db) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto opened = Database::open_concurrent(dir.path());
        if (!opened.ok()) ::_exit(10);
        db = std::move(opened).value();
      }
      int rc = commit_keys(*db, w, kCommits, kKeys);
      ::_exit(rc);
    }
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);

  ASSERT_TRUE(log_reads_to_end(dir / "wal.log"));
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  auto r = begin_txn(*db);
  auto all = db->scan_unchecked(r, "w");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), static_cast<size_t>(procs * kCommits * kKeys));
  for (int w = 0; w < procs; ++w) {
    for (int c = 0; c < kCommits; ++c) {
      for (int i = 0; i < kKeys; ++i) {
        auto v = db->get(r, mp_key(w, c, i));
        ASSERT_TRUE(v.ok() && v->has_value()) << mp_key(w, c, i);
        ASSERT_EQ(**v, std::to_string(c * kKeys + i));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, ConcurrentWriters, ::testing::Values(2, 4));

// A holder killed inside the writer slot, halfway through a log write, does
// not stop the others: its id is taken over and its torn record cut before
// anything is appended behind it.
TEST(MultiProcess, KilledHolderIsTakenOverAndItsTornRecordCut) {
  ScratchDir dir;
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  auto before = begin_txn(*db);
  ASSERT_TRUE(db->put(before, "before", "1").ok());
  ASSERT_TRUE(db->commit(before).ok());

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto own = Database::open_concurrent(dir.path());
    if (!own.ok() || !(*own)->concurrent_mvcc()->acquire_writer(std::chrono::seconds(5)).ok()) {
      ::_exit(1);
    }
    std::string record;
    (void)encode_wal_record(&record, lirndb_core::to_byte(lirndb_core::WalRecordType::Data), 7, 0,
                            "torn", std::string(100, 'x'));
    int fd = ::open((dir / "wal.log").c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || ::write(fd, record.data(), 40) != 40) ::_exit(2);
    char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(db->concurrent_mvcc()->header().writer.load(), static_cast<uint32_t>(holder));
  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
  EXPECT_FALSE(log_reads_to_end(dir / "wal.log"));

  auto after = begin_txn(*db);
  ASSERT_TRUE(db->put(after, "after", "2").ok());
  ASSERT_TRUE(db->commit(after).ok());
  EXPECT_EQ(db->concurrent_mvcc()->header().writer.load(), 0u);
  EXPECT_TRUE(log_reads_to_end(dir / "wal.log"));
  db.reset();

  db = open_mp(dir.path());
  ASSERT_TRUE(db);
  auto r = begin_txn(*db);
  EXPECT_EQ(**db->get(r, "before"), "1");
  EXPECT_EQ(**db->get(r, "after"), "2");
}

TEST(MultiProcess, TheThousandAndFirstCountedCommitRunsTheGc) {
  ScratchDir dir;
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  ConcurrentMvcc& mvcc = *db->concurrent_mvcc();
  struct Case {
    uint64_t counter_before;
    uint64_t counter_after;
    uint64_t gc_runs;
  };
  const Case cases[] = {{5, 6, 0}, {999, 1000, 0}, {1000, 0, 1}, {4000, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter_before);
    mvcc.header().commit_counter.store(c.counter_before);
    auto t = begin_txn(*db);
    ASSERT_TRUE(db->put(t, "k", "v").ok());
    ASSERT_TRUE(db->commit(t).ok());
    EXPECT_EQ(mvcc.header().commit_counter.load(), c.counter_after);
    EXPECT_EQ(mvcc.version_store().gc_runs(), c.gc_runs);
  }
}

TEST(MultiProcess, OpensOfOneProcessShareTheSlotAndExclusiveOpensAreRefused) {
  ScratchDir dir;
  {
    DatabaseConfig config;
    auto exclusive = Database::open_with_config(dir.path(), config);
    ASSERT_TRUE(exclusive.ok());
    auto mp = Database::open_concurrent(dir.path());
    ASSERT_FALSE(mp.ok());
    EXPECT_EQ(mp.error().kind(), lirndb_core::LirnDBError::Kind::DatabaseLocked);
  }
  auto a = open_mp(dir.path());
  auto b = open_mp(dir.path());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->concurrent() && b->concurrent());
  EXPECT_EQ(a->concurrent_mvcc(), b->concurrent_mvcc()) << "one holder count per process";
  EXPECT_EQ(a->config(), DatabaseConfig{});
  EXPECT_EQ(raw(*a).sync_policy(), kSyncAdaptive);
  EXPECT_FALSE(raw(*a).group_commit());
  EXPECT_FALSE(raw(*a).wal()->truncate().ok()) << "a shared log is never cut";

  // The two logs of this process share the file: their transaction ids must
  // differ, or replay would merge the two transactions.
  auto ta = begin_txn(*a);
  auto tb = begin_txn(*b);
  EXPECT_NE(ta.txn_id, tb.txn_id);
  ASSERT_TRUE(a->put(ta, "from-a", "1").ok());
  ASSERT_TRUE(b->put(tb, "from-b", "2").ok());
  ASSERT_TRUE(raw(*b).storage().abort(tb.txn_id).ok());
  ASSERT_TRUE(a->commit(ta).ok());
  a.reset();
  b.reset();
  auto again = open_mp(dir.path());
  ASSERT_TRUE(again);
  auto r = begin_txn(*again);
  EXPECT_EQ(**again->get(r, "from-a"), "1");
  EXPECT_EQ(*again->get(r, "from-b"), std::nullopt);
}

// Two opens of one directory in one process each have their own log on the
// shared file; threads committing through both at once must never
// interleave their writes.
TEST(MultiProcess, TwoOpensOfOneProcessWritingAtOnceKeepEveryCommit) {
  constexpr int kThreads = 4;
  constexpr int kCommits = 60;
  constexpr int kKeys = 20;
  ScratchDir dir;
  {
    auto a = open_mp(dir.path());
    auto b = open_mp(dir.path());
    ASSERT_TRUE(a && b);
    std::vector<std::thread> threads;
    std::vector<int> failed(kThreads, 0);
    for (int w = 0; w < kThreads; ++w) {
      threads.emplace_back(
          [&, w] { failed[w] = commit_keys(w % 2 ? *b : *a, w, kCommits, kKeys); });
    }
    for (auto& t : threads) t.join();
    for (int w = 0; w < kThreads; ++w) EXPECT_EQ(failed[w], 0) << "writer " << w;
  }
  EXPECT_TRUE(log_reads_to_end(dir.path() / "wal.log"));
  auto again = open_mp(dir.path());
  ASSERT_TRUE(again);
  auto r = begin_txn(*again);
  for (int w = 0; w < kThreads; ++w) {
    for (int c = 0; c < kCommits; ++c) {
      for (int i = 0; i < kKeys; ++i) {
        auto v = again->get(r, mp_key(w, c, i));
        ASSERT_TRUE(v.ok() && v->has_value()) << mp_key(w, c, i);
      }
    }
  }
}

}  // namespace
}  // namespace lirndb_storage

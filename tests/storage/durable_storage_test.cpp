#include "lirndb-storage/src/durable_storage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/group_commit.h"
#include "lirndb-storage/src/mvcc_in_memory.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/durable_storage_peer.h"
#include "storage/support/fault_wal_file.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;
using lirndb_test::ScratchDir;
using lirndb_test::WalFaults;

std::unique_ptr<DurableStorage> open_storage(const std::filesystem::path& dir,
                                             const WalFileOpener& opener = {}, bool arena = false) {
  auto s = DurableStorage::open_with_full_config_internal(
      dir, {.ordered_index = !arena, .use_arena = arena, .acquire_lock = true}, opener);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  auto r = (*s)->recover();
  EXPECT_TRUE(r.ok());
  return std::move(s).value();
}

void install_group_commit(DurableStorage& s) {
  raw(s).set_group_commit(std::make_shared<EventDrivenGroupCommit>(
      GroupCommitSettings{}, group_commit_flush_callback(raw(s).wal())));
}

// The committed value of key as a new transaction sees it.
std::optional<std::string> read_committed(DurableStorage& s, std::string_view key) {
  uint64_t t = *s.begin_with_mode(0);
  std::optional<std::string> v = raw(s).memtable().read(key, *s.snapshot_of(t), t);
  EXPECT_TRUE(s.abort(t).ok());
  return v;
}

Result<uint64_t> put_commit(DurableStorage& s, std::string_view key, std::string_view value) {
  LIRNDB_ASSIGN_OR_RETURN(uint64_t t, s.begin_transaction());
  LIRNDB_RETURN_IF_ERROR(s.write_refs(t, key, value));
  return s.commit(t);
}

TEST(DurableStorage, FreshOpenThenRecoverReportsNothingAndFirstTimestamp) {
  ScratchDir dir;
  auto path = dir.path() / "a" / "db";
  auto s = DurableStorage::open_with_full_config_internal(
      path, {.ordered_index = true, .use_arena = false, .acquire_lock = true});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(std::filesystem::exists(path / ".lock"));
  EXPECT_TRUE(std::filesystem::exists(path / "wal.log"));
  auto r = (*s)->recover();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->committed_transactions, 0u);
  EXPECT_EQ(r->writes_applied, 0u);
  EXPECT_EQ(r->commit_ts, 1u);
  uint64_t t = *(*s)->begin_transaction();
  EXPECT_EQ(*(*s)->snapshot_of(t), 2u);
  EXPECT_EQ((*s)->stats().wal_size_bytes, 0u);  // a begin alone writes nothing
  EXPECT_EQ((*s)->stats().active_transactions, 1u);
  s->reset();
  EXPECT_FALSE(std::filesystem::exists(path / ".lock"));
  EXPECT_TRUE(std::filesystem::exists(path / ".clean_shutdown"));
}

// Transactions that write nothing (read-only, aborted, or read-write that
// only read) leave the log exactly as it was, in every commit mode; the
// committed writes around them replay as before.
TEST(DurableStorage, TransactionsThatWriteNothingLeaveNoLogRecords) {
  for (bool group : {false, true}) {
    ScratchDir dir;
    {
      auto s = open_storage(dir.path());
      if (group) install_group_commit(*s);
      ASSERT_TRUE(put_commit(*s, "k", "v1").ok());
      ASSERT_TRUE(raw(*s).wal()->sync().ok());
      const uint64_t before = s->stats().wal_size_bytes;
      for (uint8_t mode : {0, 1, 2}) {
        for (int i = 0; i < 50; ++i) {
          uint64_t t = *s->begin_with_mode(mode);
          (void)raw(*s).memtable().read("k", *s->snapshot_of(t), t);
          if (i % 2 == 0) {
            ASSERT_TRUE(s->commit(t).ok());
          } else {
            ASSERT_TRUE(s->abort(t).ok());
          }
        }
      }
      // A write that is aborted never reaches the log either.
      uint64_t t = *s->begin_transaction();
      ASSERT_TRUE(s->write_refs(t, "gone", "x").ok());
      ASSERT_TRUE(s->abort(t).ok());
      ASSERT_TRUE(raw(*s).wal()->sync().ok());
      EXPECT_EQ(s->stats().wal_size_bytes, before) << "group commit " << group;
      ASSERT_TRUE(put_commit(*s, "k2", "v2").ok());
    }
    auto s = open_storage(dir.path());
    EXPECT_EQ(read_committed(*s, "k"), "v1");
    EXPECT_EQ(read_committed(*s, "k2"), "v2");
    EXPECT_EQ(read_committed(*s, "gone"), std::nullopt);
  }
}

// A write refused for a write-write conflict leaves nothing behind: the
// committing transaction that tried it does not bring it back at reopen.
TEST(DurableStorage, RefusedWriteDoesNotComeBackAfterReopen) {
  ScratchDir dir;
  {
    auto s = open_storage(dir.path());
    uint64_t holder = *s->begin_transaction();
    ASSERT_TRUE(s->write_refs(holder, "k", "held").ok());
    uint64_t t = *s->begin_transaction();
    ASSERT_TRUE(s->write_refs(t, "other", "o").ok());
    EXPECT_FALSE(s->write_refs(t, "k", "refused").ok());
    ASSERT_TRUE(s->commit(t).ok());
    ASSERT_TRUE(s->abort(holder).ok());
    EXPECT_EQ(read_committed(*s, "k"), std::nullopt);
  }
  auto s = open_storage(dir.path());
  EXPECT_EQ(read_committed(*s, "k"), std::nullopt);
  EXPECT_EQ(read_committed(*s, "other"), "o");
}

// A commit that has returned is seen by every transaction begun after it,
// also while other threads commit transactions that wrote nothing.
TEST(DurableStorage, ReturnedCommitIsVisibleWhileReadOnlyTransactionsCommit) {
  ScratchDir dir;
  auto s = open_storage(dir.path());
  raw(*s).set_sync_policy(kSyncNever);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, mode = static_cast<uint8_t>(r % 3)] {
      while (!stop.load()) {
        uint64_t t = *s->begin_with_mode(mode);
        (void)s->commit(t);
      }
    });
  }
  int missed = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string v = std::to_string(i);
    ASSERT_TRUE(put_commit(*s, "k", v).ok());
    if (read_committed(*s, "k") != v) ++missed;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(missed, 0);
}

class DurableStorageKinds : public ::testing::TestWithParam<bool> {};

TEST_P(DurableStorageKinds, ReopenRestoresLastWritesAndDeletesUnderOneTimestamp) {
  ScratchDir dir;
  {
    auto s = open_storage(dir.path(), {}, GetParam());
    raw(*s).set_sync_policy(2);
    uint64_t t = *s->begin_transaction();
    ASSERT_TRUE(s->write_refs(t, "k1", "first").ok());
    ASSERT_TRUE(s->write_refs(t, "k1", "second").ok());
    ASSERT_TRUE(s->write_refs(t, "k2", "x").ok());
    ASSERT_TRUE(s->write_refs(t, "gone", "y").ok());
    ASSERT_TRUE(s->commit(t).ok());
    t = *s->begin_transaction();
    ASSERT_TRUE(s->delete_key(t, "gone").ok());
    ASSERT_TRUE(s->write_refs(t, "k2", "").ok());  // an empty value is not a delete
    ASSERT_TRUE(s->commit(t).ok());
    ASSERT_TRUE(s->shutdown().ok());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".clean_shutdown"));
  }
  auto s = DurableStorage::open_with_full_config_internal(
      dir.path(), {.ordered_index = !GetParam(), .use_arena = GetParam(), .acquire_lock = true});
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".clean_shutdown"));
  auto r = (*s)->recover();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->committed_transactions, 2u);
  EXPECT_EQ(r->writes_applied, 6u);
  EXPECT_EQ(read_committed(**s, "k1"), "second");
  EXPECT_EQ(read_committed(**s, "k2"), "");
  EXPECT_EQ(read_committed(**s, "gone"), std::nullopt);
  // Everything recovered is visible to a snapshot just above the one
  // recovery timestamp, and to none at or below it.
  EXPECT_EQ(raw(**s).memtable().read("k1", r->commit_ts + 1, 0), "second");
  EXPECT_EQ(raw(**s).memtable().read("k1", r->commit_ts, 0), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(PlainAndArena, DurableStorageKinds, ::testing::Bool());

TEST(DurableStorage, RefusedWriteLeavesNothingToReplay) {
  ScratchDir dir;
  {
    auto s = open_storage(dir.path());
    raw(*s).set_sync_policy(2);
    uint64_t a = *s->begin_transaction();
    uint64_t b = *s->begin_transaction();
    ASSERT_TRUE(s->write_refs(a, "k", "from-a").ok());
    auto refused = s->write_refs(b, "k", "from-b");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "Internal error: Write-write conflict detected");
    ASSERT_TRUE(s->write_refs(b, "other", "b").ok());
    ASSERT_TRUE(s->commit(a).ok());
    ASSERT_TRUE(s->commit(b).ok());
    EXPECT_EQ(read_committed(*s, "k"), "from-a");
  }
  auto s = open_storage(dir.path());
  EXPECT_EQ(read_committed(*s, "k"), "from-a");
  EXPECT_EQ(read_committed(*s, "other"), "b");
}

TEST(DurableStorage, UnknownOrFinishedTransactionIsRejected) {
  ScratchDir dir;
  auto s = open_storage(dir.path());
  const std::string kNotFound = "Internal error: Transaction not found";
  EXPECT_EQ(s->write_refs(12345, "k", "v").error().to_string(), kNotFound);
  EXPECT_EQ(s->delete_key(12345, "k").error().to_string(), kNotFound);
  EXPECT_EQ(s->commit(12345).error().to_string(), kNotFound);
  EXPECT_EQ(s->abort(12345).error().to_string(), kNotFound);
  EXPECT_EQ(s->snapshot_of(12345).error().to_string(), kNotFound);
  uint64_t t = *s->begin_transaction();
  ASSERT_TRUE(s->write_refs(t, "k", "v").ok());
  ASSERT_TRUE(s->commit(t).ok());
  EXPECT_EQ(s->write_refs(t, "k", "w").error().to_string(), kNotFound);
  EXPECT_EQ(s->commit(t).error().to_string(), kNotFound);
  uint64_t u = *s->begin_transaction();
  ASSERT_TRUE(s->abort(u).ok());
  EXPECT_EQ(s->write_refs(u, "k", "w").error().to_string(), kNotFound);
  EXPECT_EQ(read_committed(*s, "k"), "v");
}

// A lost update is refused by validation; the refused transaction's other
// keys are free at once and nothing of it comes back after reopening.
TEST(DurableStorage, FailedValidationLeavesNoTrace) {
  ScratchDir dir;
  {
    auto s = open_storage(dir.path());
    ASSERT_TRUE(put_commit(*s, "x", "0").ok());
    uint64_t a = *s->begin_transaction();
    uint64_t b = *s->begin_transaction();
    for (uint64_t t : {a, b}) raw(*s).mvcc()->record_read(t, "x");
    ASSERT_TRUE(s->write_refs(a, "x", "a").ok());
    ASSERT_TRUE(s->commit(a).ok());
    ASSERT_TRUE(s->write_refs(b, "y", "b").ok());
    ASSERT_TRUE(s->write_refs(b, "x", "b").ok());
    auto r = s->commit(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), LirnDBError::Kind::Validation);
    EXPECT_TRUE(put_commit(*s, "y", "c").ok());  // no pending version left on y
    ASSERT_TRUE(s->shutdown().ok());
  }
  auto s = open_storage(dir.path());
  EXPECT_EQ(read_committed(*s, "x"), "a");
  EXPECT_EQ(read_committed(*s, "y"), "c");
}

TEST(DurableStorage, AdaptiveIntervalFollowsTheSquareRootRule) {
  struct Case {
    uint64_t rate, latency, expected;
  } cases[] = {
      {1000000, 5000, 3},  // the starting statistics: floor(sqrt(10))
      {0, 5000, 100},      // no rate measured
      {1000000, 0, 100},   // no latency measured
      {1000000000000, 1000000000, 1000},
      {1, 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(adaptive_sync_interval(c.rate, c.latency), c.expected);
}

TEST(DurableStorage, SyncPolicies) {
  struct Case {
    uint64_t policy;
    std::vector<long> syncs_after_each;  // cumulative syncs after commit i
  } cases[] = {
      {0, {0, 0, 0, 0, 0}},
      {2, {1, 2, 3, 4, 5}},
      {7, {1, 2, 3, 4, 5}},
      // Commits far apart keep the starting statistics (N = 3): the fourth
      // commit, whose old pending count is 3, syncs first.
      {1, {0, 0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    auto f = std::make_shared<WalFaults>();
    auto s = open_storage(dir.path(), lirndb_test::fault_opener(f));
    raw(*s).set_sync_policy(c.policy);
    long base = f->syncs.load();
    for (size_t i = 0; i < c.syncs_after_each.size(); ++i) {
      raw(*s).set_commit_statistics(1000000, 5000, 1);  // last commit long ago
      ASSERT_TRUE(put_commit(*s, fmt::format("k{}", i), "v").ok());
      EXPECT_EQ(f->syncs.load() - base, c.syncs_after_each[i]) << c.policy << " commit " << i;
    }
  }
}

// A log shared with other processes (opened without the lock) is fsynced at
// every commit that wrote, whatever the policy says.
TEST(DurableStorage, SharedLogSyncsEveryCommitWhateverThePolicy) {
  for (uint64_t policy : {kSyncNever, kSyncAdaptive}) {
    ScratchDir dir;
    auto f = std::make_shared<WalFaults>();
    auto s = DurableStorage::open_with_full_config_internal(
        dir.path(), {.ordered_index = true, .use_arena = false, .acquire_lock = false},
        lirndb_test::fault_opener(f));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    ASSERT_TRUE((*s)->recover().ok());
    raw(**s).set_sync_policy(policy);
    EXPECT_EQ(raw(**s).sync_policy(), policy);
    long base = f->syncs.load();
    for (long i = 0; i < 4; ++i) {
      raw(**s).set_commit_statistics(1000000, 5000, 1);  // adaptive N stays 3
      ASSERT_TRUE(put_commit(**s, fmt::format("k{}", i), "v").ok());
      EXPECT_EQ(f->syncs.load() - base, i + 1) << "policy " << policy << " commit " << i;
    }
    uint64_t t = *(*s)->begin_transaction();
    ASSERT_TRUE((*s)->commit(t).ok());
    EXPECT_EQ(f->syncs.load() - base, 4) << "a commit that wrote nothing syncs nothing";
  }
}

// A failed group commit reads Internal with the log error's text, and the
// storage is poisoned by that error itself, not by a text wrapped twice.
TEST(DurableStorage, FailedGroupCommitKeepsTheLogErrorAsPoisonCause) {
  ScratchDir dir;
  auto f = std::make_shared<WalFaults>();
  auto s = open_storage(dir.path(), lirndb_test::fault_opener(f));
  install_group_commit(*s);
  f->fail_sync_at = f->syncs.load();
  auto r = put_commit(*s, "k", "v");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), LirnDBError::Kind::Internal);
  EXPECT_EQ(r.error().message().rfind("IO error: ", 0), 0u) << r.error().to_string();
  auto p = s->poisoned();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->kind(), LirnDBError::Kind::Io);
  EXPECT_NE(p->to_string().find("log failure: " + r.error().message()), std::string::npos)
      << p->to_string();
  EXPECT_EQ(p->to_string().find("IO error: IO error"), std::string::npos) << p->to_string();
}

// Whether or not the policy fsyncs, an acknowledged commit is in the file: a
// kill of the process right after commit returns loses nothing.
TEST(DurableStorage, EveryAcknowledgedCommitIsInTheFile) {
  for (uint64_t policy : {0, 1, 2}) {
    for (bool group : {false, true}) {
      SCOPED_TRACE(fmt::format("policy {} group commit {}", policy, group));
      ScratchDir dir;
      auto s = open_storage(dir.path());
      raw(*s).set_sync_policy(policy);
      if (group) install_group_commit(*s);
      for (uint64_t i = 0; i < 5; ++i) {
        raw(*s).set_commit_statistics(1000000, 5000, 1);  // keeps the adaptive N at 3
        ASSERT_TRUE(put_commit(*s, fmt::format("k{}", i), "v").ok());
        auto replay = raw(*s).wal()->replay_for_recovery();
        ASSERT_TRUE(replay.ok());
        EXPECT_EQ(replay->committed, i + 1) << "commit " << i;
      }
    }
  }
}

TEST(DurableStorage, CommitThatWroteNothingDoesNotWaitForAnFsync) {
  ScratchDir dir;
  auto f = std::make_shared<WalFaults>();
  auto s = open_storage(dir.path(), lirndb_test::fault_opener(f));
  install_group_commit(*s);
  raw(*s).set_sync_policy(2);
  f->hold_syncs = true;  // any fsync would block this test
  long base = f->syncs.load();
  for (uint8_t mode : {0, 1, 2}) {
    uint64_t t = *s->begin_with_mode(mode);
    EXPECT_TRUE(s->commit(t).ok());
  }
  EXPECT_EQ(f->syncs.load(), base);
  EXPECT_EQ(raw(*s).group_commit()->flush_count(), 0u);
  f->release_syncs();
}

// Sixteen committers share fsyncs: count them at the file seam.
TEST(DurableStorage, ConcurrentGroupCommitsShareFsyncs) {
  ScratchDir dir;
  auto f = std::make_shared<WalFaults>();
  f->sync_delay_us = 20000;  // a slow disk: commit work is small beside a flush
  auto s = open_storage(dir.path(), lirndb_test::fault_opener(f));
  install_group_commit(*s);
  constexpr int kThreads = 16, kPerThread = 10;
  long base = f->syncs.load();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = put_commit(*s, fmt::format("t{}", t) + fmt::format("/{}", i), "v");
        ok += r.ok() ? 1 : 0;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
  long syncs = f->syncs.load() - base;
  EXPECT_LT(syncs, kThreads * kPerThread / 3) << syncs << " fsyncs";
  s.reset();
  s = open_storage(dir.path());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      ASSERT_EQ(read_committed(*s, fmt::format("t{}", t) + fmt::format("/{}", i)), "v");
}

// A snapshot taken while a commit waits for its fsync never sees that
// commit's versions appear later.
TEST(DurableStorage, NoTornSnapshots) {
  ScratchDir dir;
  auto f = std::make_shared<WalFaults>();
  auto s = open_storage(dir.path(), lirndb_test::fault_opener(f));
  install_group_commit(*s);
  f->hold_syncs = true;
  std::thread committer([&] { EXPECT_TRUE(put_commit(*s, "k", "v").ok()); });
  f->wait_for_held_sync();  // the commit has its timestamp, versions not installed
  uint64_t reader = *s->begin_with_mode(0);
  uint64_t snap = *s->snapshot_of(reader);
  EXPECT_EQ(raw(*s).memtable().read("k", snap, reader), std::nullopt);
  f->release_syncs();
  committer.join();
  EXPECT_EQ(raw(*s).memtable().read("k", snap, reader), std::nullopt);
  EXPECT_EQ(read_committed(*s, "k"), "v");
}

// A transaction begun after a commit returned sees it, also while an older
// commit still waits for its flush (held here in the flush callback), and
// whether that older commit then succeeds or fails.
TEST(DurableStorage, ReturnedCommitIsVisibleWhileAnOlderCommitInstalls) {
  for (bool older_fails : {false, true}) {
    SCOPED_TRACE(older_fails ? "older commit fails" : "older commit succeeds");
    ScratchDir dir;
    auto s = open_storage(dir.path());
    const uint64_t older = *s->begin_transaction();
    ASSERT_TRUE(s->write_refs(older, "older", "v").ok());
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    auto flush = group_commit_flush_callback(raw(*s).wal());
    raw(*s).set_group_commit(std::make_shared<EventDrivenGroupCommit>(
        GroupCommitSettings{}, [&](const EventDrivenGroupCommit::BatchIds& ids) -> CommitResult {
          if (std::find(ids.begin(), ids.end(), older) == ids.end()) return flush(ids);
          std::unique_lock<std::mutex> lk(mu);
          entered = true;
          cv.notify_all();
          cv.wait(lk, [&] { return released; });
          if (older_fails) return LirnDBError::Io("Input/output error");
          return flush(ids);
        }));
    std::thread older_commit([&] { EXPECT_EQ(s->commit(older).ok(), !older_fails); });
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return entered; });
    }
    std::optional<std::string> seen;
    std::atomic<bool> younger_returned{false};
    std::thread younger_commit([&] {
      EXPECT_TRUE(put_commit(*s, "younger", "v").ok());
      younger_returned = true;
      seen = read_committed(*s, "younger");
    });
    // Its own flush is done (after its wait for a leader timed out); then
    // give its read time to start waiting for the older commit.
    while (!younger_returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> g(mu);
      released = true;
      cv.notify_all();
    }
    older_commit.join();
    younger_commit.join();
    EXPECT_EQ(seen, "v");
    EXPECT_EQ(read_committed(*s, "older"),
              older_fails ? std::nullopt : std::optional<std::string>("v"));
  }
}

// Committers take timestamps in order (as in the commit section), finish
// them out of order, some after a pause long enough for the others to give
// up spinning and sleep, and then wait for every older one: none may return
// while an older timestamp is still in flight.
TEST(CommitHorizon, WaitersReturnOnlyOnceEveryOlderTimestampLeft) {
  constexpr int kThreads = 8, kRounds = 400;
  CommitHorizon h;
  std::mutex section;
  uint64_t next = 1;
  std::vector<std::atomic<bool>> finished(kThreads * kRounds + 1);
  std::atomic<int> early{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        uint64_t mine;
        {
          std::lock_guard<std::mutex> g(section);
          mine = next++;
          h.add(mine);
        }
        if ((r + t) % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        finished[mine] = true;
        h.remove(mine);
        h.wait_for_older(mine);
        // A thread holds one timestamp at a time and waits before taking the
        // next, so those still in flight below it are among the last kThreads.
        for (uint64_t u = mine > kThreads ? mine - kThreads : 1; u < mine; ++u) {
          if (!finished[u].load()) ++early;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(h.lowest(), UINT64_MAX);
}

// The last older timestamp leaves at a moment that sweeps across the
// waiter's hand-over from spinning to sleeping; no later remove() comes to
// rescue a waiter that missed its wake-up, so a lost one shows as a waiter
// still waiting after a second (then freed by a remove() of its own).
TEST(CommitHorizon, WaiterWakesWhenItsLastOlderTimestampLeaves) {
  using Clock = std::chrono::steady_clock;
  constexpr uint64_t kRounds = 1500;
  CommitHorizon h;
  // The round the waiter is to run, has begun waiting in, has returned from.
  std::atomic<uint64_t> go{0}, waiting{0}, returned{0};
  std::thread waiter([&] {
    for (uint64_t r = 1; r <= kRounds; ++r) {
      while (go.load() != r) std::this_thread::yield();
      h.remove(2 * r);
      waiting = r;
      h.wait_for_older(2 * r);
      returned = r;
    }
  });
  int lost = 0;
  for (uint64_t r = 1; r <= kRounds; ++r) {
    h.add(2 * r - 1);
    h.add(2 * r);
    go = r;
    while (waiting.load() != r) std::this_thread::yield();
    // 0 to 15 µs after the wait began: the spin lasts a few microseconds.
    const auto at = Clock::now() + std::chrono::nanoseconds(r % 31 * 500);
    while (Clock::now() < at) {
    }
    h.remove(2 * r - 1);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (returned.load() != r && Clock::now() < deadline) std::this_thread::yield();
    if (returned.load() != r) {
      ++lost;
      h.add(UINT64_MAX - 1);
      h.remove(UINT64_MAX - 1);
      const auto again = Clock::now() + std::chrono::seconds(1);
      while (returned.load() != r && Clock::now() < again) std::this_thread::yield();
      if (returned.load() != r) {
        // Asleep for good: leave it asleep (on its own stack) and stop here.
        waiter.detach();
        FAIL() << "in round " << r << " the waiter sleeps through every remove()";
      }
    }
  }
  waiter.join();
  EXPECT_EQ(lost, 0);
}

// Failures at the seam: every acknowledged commit survives, the failing one
// and everything after it is refused, and each transaction is all or nothing.
TEST(DurableStorage, LogFailuresPoisonAndLoseNothingAcknowledged) {
  struct Case {
    bool on_sync;
    int error;
    bool group;
  };
  std::vector<Case> cases;
  for (bool on_sync : {false, true})
    for (int error : {EIO, ENOSPC})
      for (bool group : {false, true}) cases.push_back({on_sync, error, group});
  for (const Case& c : cases) {
    for (long at : {0L, 1L, 3L, 6L}) {
      SCOPED_TRACE(testing::Message() << "sync=" << c.on_sync << " errno=" << c.error
                                      << " group=" << c.group << " at=" << at);
      ScratchDir dir;
      auto f = std::make_shared<WalFaults>();
      std::vector<int> acked;
      {
        auto s = open_storage(dir.path(), lirndb_test::fault_opener(f));
        if (c.group) install_group_commit(*s);
        raw(*s).set_sync_policy(2);
        f->error = c.error;
        f->partial_bytes = 10;
        (c.on_sync ? f->fail_sync_at : f->fail_append_at) =
            (c.on_sync ? f->syncs.load() : f->appends.load()) + at;
        bool failed = false;
        for (int i = 0; i < 10; ++i) {
          auto t = s->begin_transaction();
          Status w = t.ok() ? s->write_refs(*t, fmt::format("a{}", i), "v") : t.error();
          if (w.ok()) w = s->write_refs(*t, fmt::format("b{}", i), "v");
          auto r = w.ok() ? s->commit(*t) : Result<uint64_t>(w.error());
          if (r.ok()) {
            EXPECT_FALSE(failed) << "a commit succeeded after a log failure";
            acked.push_back(i);
          } else {
            failed = true;
          }
        }
        EXPECT_TRUE(failed);
        EXPECT_TRUE(s->poisoned().has_value());
        auto later = s->begin_transaction();
        if (later.ok()) {
          auto w = s->write_refs(*later, "late", "v");
          ASSERT_FALSE(w.ok());
          EXPECT_EQ(w.error().kind(), LirnDBError::Kind::Io);
        }
        EXPECT_FALSE(s->shutdown().ok());
      }
      EXPECT_FALSE(std::filesystem::exists(dir.path() / ".clean_shutdown"));
      auto s = open_storage(dir.path());
      for (int i : acked) EXPECT_EQ(read_committed(*s, fmt::format("a{}", i)), "v") << i;
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(read_committed(*s, fmt::format("a{}", i)).has_value(),
                  read_committed(*s, fmt::format("b{}", i)).has_value())
            << "transaction " << i << " half applied";
      }
      EXPECT_EQ(read_committed(*s, "late"), std::nullopt);
      EXPECT_TRUE(put_commit(*s, "after", "reopen").ok());
    }
  }
}

}  // namespace
}  // namespace lirndb_storage

// Log compaction: the rewritten log replays to the same state, keeps the
// records of transactions still open, and a failure leaves the old log in
// place and in use. A restore from another log's records takes the same
// path; the synced view a backup copies is left alone by both.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/fault_wal_file.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using lirndb_core::WalRecordType;
using lirndb_test::read_file;
using lirndb_test::ScratchDir;
using lirndb_test::write_file;

using State = std::map<std::string, std::string>;

// What a replay of the file gives: the last committed value of every key.
State replayed(const TxnWal& wal) {
  auto r = wal.replay_for_recovery();
  EXPECT_TRUE(r.ok());
  State s;
  for (const WalWrite& w : r->writes) {
    if (w.value) {
      s[w.key] = *w.value;
    } else {
      s.erase(w.key);
    }
  }
  return s;
}

std::filesystem::path compacting(const std::filesystem::path& log) {
  return log.native() + TxnWal::kCompactingSuffix;
}

// Begin, the writes (nullopt: a delete), and commit unless `open`.
void transaction(TxnWal& wal, uint64_t id,
                 const std::vector<std::pair<std::string, std::optional<std::string>>>& writes,
                 bool commit = true) {
  TxnWalBuffer buf(id);
  buf.append_begin();
  for (const auto& [k, v] : writes)
    ASSERT_TRUE((v ? buf.append(k, *v) : buf.append_delete(k)).ok());
  ASSERT_TRUE(wal.append_buffer(buf).ok());
  if (commit) {
    ASSERT_TRUE(wal.append(TxnWalEntry::marker(WalRecordType::TxnCommit, id)).ok());
  }
}

TEST(WalCompaction, KeepsTheReplayedStateAndTheOpenTransactions) {
  ScratchDir dir;
  const auto path = dir / "wal.log";
  auto wal = *TxnWal::open(path);
  transaction(*wal, 1, {{"a", "1"}, {"b", "1"}, {"c", std::string(300, 'c')}});
  transaction(*wal, 2, {{"a", "2"}, {"b", std::nullopt}, {"a", "3"}});
  transaction(*wal, 3, {{"aborted", "x"}}, false);
  ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnAbort, 3)).ok());
  ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::Checkpoint, 0)).ok());
  transaction(*wal, 4, {{"c", "in flight"}}, false);  // its commit comes after the compaction
  ASSERT_TRUE(wal->sync().ok());
  const uint64_t before = std::filesystem::file_size(path);
  const State state = replayed(*wal);
  ASSERT_EQ(state, (State{{"a", "3"}, {"c", std::string(300, 'c')}}));

  ASSERT_TRUE(wal->compact().ok());
  EXPECT_LT(std::filesystem::file_size(path), before);
  EXPECT_FALSE(std::filesystem::exists(compacting(path)));
  EXPECT_EQ(replayed(*wal), state);
  // Begin, two data records, commit; then transaction 4's begin and write.
  EXPECT_EQ(wal->entry_count(), 6u);
  EXPECT_EQ(wal->bytes_since_sync(), 0u);

  // The open transaction's commit finds its records in the new log, and
  // sequence numbers continue from the new file's records.
  EXPECT_EQ(*wal->append(TxnWalEntry::marker(WalRecordType::TxnCommit, 4)), 6u);
  transaction(*wal, 5, {{"d", "5"}});
  ASSERT_TRUE(wal->sync().ok());
  const State after{{"a", "3"}, {"c", "in flight"}, {"d", "5"}};
  EXPECT_EQ(replayed(*wal), after);
  wal.reset();
  EXPECT_EQ(replayed(**TxnWal::open(path)), after);
}

TEST(WalCompaction, AnEmptyOrFullyDeletedLogBecomesEmpty) {
  ScratchDir dir;
  const auto path = dir / "wal.log";
  auto wal = *TxnWal::open(path);
  ASSERT_TRUE(wal->compact().ok());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  transaction(*wal, 1, {{"k", "v"}});
  transaction(*wal, 2, {{"k", std::nullopt}});
  ASSERT_TRUE(wal->compact().ok());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(wal->entry_count(), 0u);
}

// A write or fsync of the new log that fails leaves the old one in place,
// byte for byte, and the log keeps working on it.
TEST(WalCompaction, AFailedRewriteLeavesTheOldLogInUse) {
  for (bool sync_fails : {false, true}) {
    SCOPED_TRACE(sync_fails ? "fsync of the new log fails" : "write of the new log fails");
    ScratchDir dir;
    const auto path = dir / "wal.log";
    auto faults = std::make_shared<lirndb_test::WalFaults>();
    TxnWalOptions options;
    options.opener = lirndb_test::fault_opener(faults);
    auto wal = *TxnWal::open(path, options);
    transaction(*wal, 1, {{"a", "1"}});
    transaction(*wal, 2, {{"a", "2"}});
    ASSERT_TRUE(wal->sync().ok());
    const std::string old_log = read_file(path);
    if (sync_fails) {
      faults->fail_sync_at = faults->syncs.load();
    } else {
      faults->fail_append_at = faults->appends.load();
    }
    EXPECT_FALSE(wal->compact().ok());
    faults->fail_sync_at = -1;
    faults->fail_append_at = -1;
    EXPECT_EQ(read_file(path), old_log);
    EXPECT_FALSE(std::filesystem::exists(compacting(path)));
    EXPECT_FALSE(wal->stopped());
    transaction(*wal, 3, {{"b", "3"}});
    ASSERT_TRUE(wal->sync().ok());
    EXPECT_EQ(replayed(*wal), (State{{"a", "2"}, {"b", "3"}}));
  }
}

TEST(WalCompaction, AnUnfinishedNewLogIsRemovedAtOpen) {
  ScratchDir dir;
  const auto path = dir / "wal.log";
  write_file(compacting(path), "half a log");
  auto wal = *TxnWal::open(path);
  EXPECT_FALSE(std::filesystem::exists(compacting(path)));
  // And one that appears later is overwritten, not appended to.
  transaction(*wal, 1, {{"k", "v"}});
  write_file(compacting(path), std::string(100, 'x'));
  ASSERT_TRUE(wal->compact().ok());
  EXPECT_EQ(replayed(*wal), (State{{"k", "v"}}));
  EXPECT_EQ(wal->entry_count(), 3u);
}

TEST(WalCompaction, ASharedLogIsNeverRewritten) {
  ScratchDir dir;
  TxnWalOptions options;
  options.shared = true;
  auto wal = *TxnWal::open(dir / "wal.log", options);
  EXPECT_FALSE(wal->compact().ok());
}

// Writers commit and sync while another thread compacts over and over:
// every commit whose sync returned is in the log, including those whose
// records were between their data and their commit record at a compaction.
TEST(WalCompaction, CommitsRacingCompactionsAllSurvive) {
  ScratchDir dir;
  const auto path = dir / "wal.log";
  auto wal = *TxnWal::open(path);
  constexpr int kWriters = 4, kCommits = 40, kKeys = 10;
  std::atomic<bool> done{false};
  std::atomic<int> compactions{0};
  std::thread compactor([&] {
    while (!done.load()) {
      ASSERT_TRUE(wal->compact().ok());
      ++compactions;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kCommits; ++i) {
        const uint64_t id = wal->fetch_next_txn_id();
        const std::string key = std::to_string(w) + "/" + std::to_string(i % kKeys);
        TxnWalBuffer buf(id);
        buf.append_begin();
        ASSERT_TRUE(buf.append(key, std::to_string(i)).ok());
        ASSERT_TRUE(wal->append_buffer(buf).ok());
        if (i % 3 == 0) std::this_thread::yield();  // let a compaction fall in between
        ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnCommit, id)).ok());
        ASSERT_TRUE(wal->sync().ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  compactor.join();
  EXPECT_GT(compactions.load(), 0);
  State expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = kCommits - kKeys; i < kCommits; ++i) {
      expected[std::to_string(w) + "/" + std::to_string(i % kKeys)] = std::to_string(i);
    }
  }
  EXPECT_EQ(replayed(*wal), expected);
  wal.reset();
  EXPECT_EQ(replayed(**TxnWal::open(path)), expected);
}

TEST(WalRestore, TheSyncedViewOutlivesAppendsAndCompaction) {
  ScratchDir dir;
  auto wal = TxnWal::open(dir / "wal.log");
  ASSERT_TRUE(wal.ok());
  transaction(**wal, (*wal)->fetch_next_txn_id(), {{"a", "1"}});
  transaction(**wal, (*wal)->fetch_next_txn_id(), {{"a", "2"}});
  auto view = (*wal)->open_synced();
  ASSERT_TRUE(view.ok());
  const uint64_t length = view->length;
  EXPECT_EQ(length, std::filesystem::file_size(dir / "wal.log"));
  transaction(**wal, (*wal)->fetch_next_txn_id(), {{"b", "3"}});
  ASSERT_TRUE((*wal)->compact().ok());

  std::string bytes(length, '\0');
  ASSERT_EQ(::pread(view->fd.get(), bytes.data(), length, 0), static_cast<ssize_t>(length));
  WalReader reader(bytes);
  const WalReplay replay = replay_records(reader);
  EXPECT_EQ(reader.offset(), length);
  EXPECT_EQ(replay.committed, 2u);
  EXPECT_EQ(replay.writes.back(), (WalWrite{"a", std::string("2")}));
}

TEST(WalRestore, KeepsOpenTransactionsAndRaisesTheCounter) {
  ScratchDir src_dir, dir;
  const uint64_t pid = static_cast<uint32_t>(::getpid());
  {
    auto src = TxnWal::open(src_dir / "wal.log");
    ASSERT_TRUE(src.ok());
    transaction(**src, (pid << 32) + 500, {{"restored", "r"}});
    ASSERT_TRUE((*src)->sync().ok());
  }
  auto wal = TxnWal::open(dir / "wal.log");
  ASSERT_TRUE(wal.ok());
  transaction(**wal, (*wal)->fetch_next_txn_id(), {{"replaced", "x"}});
  // In flight: its records are in the log, its commit record is not yet.
  const uint64_t in_flight = (*wal)->fetch_next_txn_id();
  transaction(**wal, in_flight, {{"in-flight", "y"}}, /*commit=*/false);

  const int fd = ::open((src_dir / "wal.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE((*wal)->restore_from(fd).ok());
  ::close(fd);
  EXPECT_GT((*wal)->next_txn_id(), (pid << 32) + 500);
  ASSERT_TRUE((*wal)->append(TxnWalEntry::marker(WalRecordType::TxnCommit, in_flight)).ok());
  transaction(**wal, (*wal)->fetch_next_txn_id(), {{"after", "z"}});
  ASSERT_TRUE((*wal)->sync().ok());
  EXPECT_EQ(replayed(**wal), (State{{"restored", "r"}, {"in-flight", "y"}, {"after", "z"}}));
}

}  // namespace
}  // namespace lirndb_storage

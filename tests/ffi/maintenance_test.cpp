// Maintenance and statistics through the exports: syncs and checkpoint
// records, log compaction, garbage collection under a live snapshot, and
// the statistics record and JSON text.
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ffi/ffi_fixture.h"

namespace lirndb_test {
namespace {

using Maintenance = FfiDb;
using State = std::map<std::string, std::string>;

// `text` with every run of digits replaced by "N".
std::string digits_as_n(std::string_view text) {
  std::string out;
  // A digit adds an N only when it opens a run, so "12,305" becomes "N,N". The test for i == 0 has
  // to come first, because text[i - 1] does not exist there.
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      out += text[i];
    } else if (i == 0 || text[i - 1] < '0' || text[i - 1] > '9') {
      out += 'N';
    }
  }
  return out;
}

// The loop holds both exports in one list of pointers, which compiles only while their signatures
// are the same. A commit goes before each call, so each one runs with a fresh record in the log.
TEST_F(Maintenance, CheckpointAndFsyncAreOneCall) {
  for (auto* call : {&lirndb_checkpoint, &lirndb_fsync}) {
    put_committed("k", "v");
    EXPECT_EQ(call(db_), 0);
    EXPECT_EQ(call(nullptr), -1);
  }
}

TEST_F(Maintenance, CheckpointRecordsAndTheirSequenceNumbers) {
  EXPECT_EQ(lirndb_checkpoint_full(db_), 0u);  // the first record of an empty log
  // The file is exactly one checkpoint record long, 33 bytes, so nothing else stands in the log at
  // this point. The same size is expected again for the second checkpoint.
  EXPECT_EQ(std::filesystem::file_size(wal()), 33u);
  EXPECT_EQ(lirndb_stats(db_).last_checkpoint_lsn, 0u);
  put_committed("k", "v");  // begin, data, commit: three records
  const uint64_t size = std::filesystem::file_size(wal());
  // Sequence numbers start at 0 and rise by one per record: the first checkpoint took 0, the
  // transaction 1 to 3, so this checkpoint is 4.
  EXPECT_EQ(lirndb_checkpoint_full(db_), 4u);
  EXPECT_EQ(std::filesystem::file_size(wal()), size + 33);
  EXPECT_EQ(lirndb_stats(db_).last_checkpoint_lsn, 4u);
  EXPECT_EQ(lirndb_checkpoint_full(nullptr), 0u);
  // Checkpoints carry no data: a reopen sees only the key.
  reopen();
  EXPECT_EQ(read_all(db_), (State{{"k", "v"}}));
  EXPECT_EQ(lirndb_stats(db_).last_checkpoint_lsn, 0u);  // in memory only
}

TEST_F(Maintenance, TruncateCompactsTheLogAndKeepsEveryCommittedKey) {
  State expected;
  // Step 0 writes all 10000 keys, step 1 overwrites the 5000 even ones, and step 2 deletes the
  // 2500 keys with i % 4 == 1. A failed ASSERT leaves only this lambda, not the test, so
  // `expected` may then be incomplete.
  auto write_pass = [&](int step) {
    for (int batch = 0; batch < 100; ++batch) {
      TxnHandle t = lirndb_begin_txn(db_);
      for (int i = batch * 100; i < batch * 100 + 100; ++i) {
        const std::string k = fmt::format("key/{:05}", i);
        if (step == 0 || (step == 1 && i % 2 == 0)) {
          const std::string v = fmt::format("value {} of {}", step, i);
          ASSERT_EQ(lirndb_put(db_, t, bytes(k), k.size(), bytes(v), v.size()), 0);
          expected[k] = v;
        } else if (step == 2 && i % 4 == 1) {
          ASSERT_EQ(lirndb_delete(db_, t, bytes(k), k.size()), 0);
          expected.erase(k);
        }
      }
      ASSERT_EQ(lirndb_commit(db_, t).status, 0);
    }
  };
  for (int step = 0; step < 3; ++step) write_pass(step);
  // 10000 keys less 2500 deleted. This also stops the test when a pass broke off early and left
  // another number of keys.
  ASSERT_EQ(expected.size(), 7500u);
  const uint64_t before = std::filesystem::file_size(wal());

  ASSERT_EQ(lirndb_truncate_wal(db_), 0);
  const uint64_t after = std::filesystem::file_size(wal());
  // The passes log 17500 puts and deletes, and only 7500 of them are still live. Dropping the dead
  // ones takes the log well under two thirds of its size, without tying the test to an exact
  // record size.
  EXPECT_LT(after, before * 2 / 3);
  // The reported size must follow the compacted file, not go on from the size before it.
  EXPECT_EQ(lirndb_stats(db_).wal_size_bytes, after);
  EXPECT_EQ(read_all(db_), expected);  // the running database is untouched
  reopen();
  EXPECT_EQ(read_all(db_), expected);

  // The log goes on after a compaction; a second one keeps both.
  put_committed("later", "1");
  expected["later"] = "1";
  ASSERT_EQ(lirndb_truncate_wal(db_), 0);
  // This commit lands after the second compaction, so the reopen has to read both the compacted
  // part, which holds "later", and a record appended behind it.
  put_committed("latest", "2");
  expected["latest"] = "2";
  reopen();
  EXPECT_EQ(read_all(db_), expected);
  EXPECT_EQ(lirndb_truncate_wal(nullptr), -1);
}

// The log of a multi-process database holds other processes' records.
TEST(MaintenanceMultiProcess, TruncateIsRefused) {
  ScratchDir dir;
  DatabaseHandle* db = lirndb_open_concurrent(dir.path().c_str());
  ASSERT_NE(db, nullptr);
  TxnHandle t = lirndb_begin_txn(db);
  ASSERT_EQ(lirndb_put(db, t, bytes("k"), 1, bytes("v"), 1), 0);
  ASSERT_EQ(lirndb_commit(db, t).status, 0);
  // Measured after the commit, so a difference later could come only from the refused call.
  const uint64_t size = std::filesystem::file_size(dir.path() / "wal.log");
  EXPECT_EQ(lirndb_truncate_wal(db), -1);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "wal.log"), size);
  lirndb_close(db);
}

TEST_F(Maintenance, GcNeverTakesWhatALiveSnapshotReads) {
  // Zero is a valid answer, as the collection with nothing to remove shows, so a null handle is
  // told apart by the largest value.
  EXPECT_EQ(lirndb_gc(nullptr), UINT64_MAX);
  for (int i = 0; i < 10; ++i) put_committed(fmt::format("k{}", i), "v");
  EXPECT_EQ(lirndb_gc(db_), 0u);  // nothing overwritten

  // The reader has to begin before "k0" is overwritten, since its snapshot is what keeps "v"
  // needed.
  TxnHandle reader = lirndb_begin_read_only(db_);
  auto read = [&](TxnHandle t) {
    uint8_t* v;
    size_t n;
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a lambda that
    // returns a string.
    EXPECT_EQ(lirndb_get(db_, t, bytes("k0"), 2, &v, &n), 0);
    return take_bytes(v, n);
  };
  ASSERT_EQ(read(reader), "v");
  // Three newer versions now lie above the one the reader sees. The count of the collection that
  // follows is ignored: the test only asks that "v" survives it.
  for (int i = 0; i < 3; ++i) put_committed("k0", fmt::format("new {}", i));
  (void)lirndb_gc(db_);
  EXPECT_EQ(read(reader), "v");
  // Ending the reader releases its snapshot, so the next collection may take "v" too.
  ASSERT_EQ(lirndb_commit(db_, reader).status, 0);

  // With no snapshot below them, the older versions go.
  for (int i = 3; i < 6; ++i) put_committed("k0", fmt::format("new {}", i));
  // Only "new 5" is still readable here. The bound is loose because the earlier collection may
  // already have taken some of the versions between.
  EXPECT_GT(lirndb_gc(db_), 0u);
  TxnHandle t = lirndb_begin_read_only(db_);
  EXPECT_EQ(read(t), "new 5");
  ASSERT_EQ(lirndb_commit(db_, t).status, 0);
}

TEST_F(Maintenance, StatisticsRecordAndJsonText) {
  const StorageStats zero = lirndb_stats(nullptr);
  EXPECT_EQ(zero.memtable_size_bytes + zero.wal_size_bytes + zero.active_transactions +
                zero.min_active_snapshot + zero.last_checkpoint_lsn,
            0u);
  size_t len = 0;
  EXPECT_EQ(lirndb_stats_json(nullptr, &len), nullptr);
  EXPECT_EQ(lirndb_stats_json(db_, nullptr), nullptr);

  // The keys, byte for byte, in their fixed order.
  const std::string fresh = take_text(lirndb_stats_json(db_, &len));
  // Replacing the numbers lets the whole text be compared, so a renamed, added or reordered key
  // fails whatever the sizes are.
  EXPECT_EQ(digits_as_n(fresh),
            R"({"memtable_size_bytes":N,"wal_size_bytes":N,"active_transactions":N,)"
            R"("min_active_snapshot":N,"last_checkpoint_lsn":N,"transactions_started":N,)"
            R"("transactions_committed":N,"transactions_aborted":N,"queries_executed":N,)"
            R"("bytes_written":N,"bytes_read":N})");
  // Opening a database and asking for its statistics count as no transaction and no bytes written.
  EXPECT_NE(fresh.find(R"("transactions_started":0,)"), std::string::npos);
  EXPECT_NE(fresh.find(R"("bytes_written":0,)"), std::string::npos);

  TxnHandle t = lirndb_begin_txn(db_);
  ASSERT_EQ(lirndb_put(db_, t, bytes("abc"), 3, bytes("defg"), 4), 0);
  EXPECT_EQ(lirndb_stats(db_).active_transactions, 1u);
  ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  // Begin, data and commit took the numbers 0 to 2.
  ASSERT_EQ(lirndb_checkpoint_full(db_), 3u);
  // Nothing is written between this snapshot and the JSON call, so the sizes read here can be
  // filled into the expected text.
  const StorageStats s = lirndb_stats(db_);
  EXPECT_EQ(s.active_transactions, 0u);
  EXPECT_EQ(s.wal_size_bytes, std::filesystem::file_size(wal()));
  EXPECT_GT(s.memtable_size_bytes, 0u);
  const std::string json = take_text(lirndb_stats_json(db_, &len));
  // bytes_written is 7: three bytes of key "abc" and four of value "defg", with nothing added for
  // log records or the checkpoint. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(json, fmt::format(R"({{"memtable_size_bytes":{},"wal_size_bytes":{},)"
                              R"("active_transactions":0,"min_active_snapshot":{},)"
                              R"("last_checkpoint_lsn":3,"transactions_started":1,)"
                              R"("transactions_committed":1,"transactions_aborted":0,)"
                              R"("queries_executed":0,"bytes_written":7,"bytes_read":0}})",
                              s.memtable_size_bytes, s.wal_size_bytes, s.min_active_snapshot));
}

}  // namespace
}  // namespace lirndb_test

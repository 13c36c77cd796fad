#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lirndb-core/hash.h"
#include "lirndb-storage/src/mvcc_in_memory.h"

namespace lirndb_storage {
namespace {

// Commits a read-write transaction that read `reads` and wrote `writes`.
std::optional<CommitInfo> run_rw(MvccManager& m, uint64_t id, std::vector<std::string> reads,
                                 std::vector<std::string> writes, uint8_t mode = kModeReadWrite) {
  m.begin_with_mode(id, mode);
  for (auto& k : reads) m.record_read(id, k);
  for (auto& k : writes) m.record_write(id, k);
  return m.commit(id);
}

TEST(MvccManager, SnapshotsAndCommitTimestamps) {
  MvccManager m;
  EXPECT_EQ(m.begin_with_mode(1, kModeReadWrite).start_ts, 1u);
  EXPECT_EQ(m.begin_with_mode(2, kModeReadWrite).start_ts, 1u);  // no commit between
  m.record_write(1, "a");
  auto c1 = m.commit(1);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->commit_ts, 1u);
  EXPECT_TRUE(c1->write_set.contains(std::string_view("a")));
  EXPECT_EQ(m.begin_with_mode(3, kModeReadOnly).start_ts, 2u);
  ASSERT_TRUE(m.commit(2));
  EXPECT_EQ(m.next_ts(), 3u);

  // A refused commit consumes no timestamp and leaves the table.
  m.begin_with_mode(10, kModeReadWrite);
  m.record_read(10, "x");
  m.record_write(10, "x");
  ASSERT_TRUE(run_rw(m, 11, {"x"}, {"x"}));  // ts 3
  KeySet rejected;
  EXPECT_FALSE(m.commit(10, &rejected));
  EXPECT_TRUE(rejected.contains(std::string_view("x")));
  EXPECT_FALSE(m.is_active(10));
  EXPECT_EQ(m.next_ts(), 4u);
  EXPECT_FALSE(m.commit(10));  // not active any more
  EXPECT_FALSE(m.commit(999));
}

// T read k1 and k3 and wrote k2. Who committed after T began decides.
TEST(MvccManager, ValidationNeedsBothAntiDependencies) {
  const std::string pad(40, 'p');  // long keys behave like short ones
  const std::string k1 = "k1", k2 = fmt::format("k2{}", pad), k3 = "k3";
  struct Case {
    const char* name;
    bool wrote_k1;       // a read-write transaction overwrote k1
    bool k1_write_only;  // ... in write-only mode
    bool read_k2;        // a read-write transaction read k2
    bool want_commit;
  };
  const Case cases[] = {
      {"both", true, false, true, false},
      {"only overwrote k1", true, false, false, true},
      {"only read k2", false, false, true, true},
      {"k1 writer write-only", true, true, true, true},
  };
  for (const Case& c : cases) {
    MvccManager m;
    m.begin_with_mode(100, kModeReadWrite);
    for (auto* k : {&k1, &k3}) m.record_read(100, *k);
    m.record_write(100, k2);
    if (c.wrote_k1) {
      ASSERT_TRUE(run_rw(
          m, 1, c.k1_write_only ? std::vector<std::string>{} : std::vector<std::string>{"zz"}, {k1},
          c.k1_write_only ? kModeWriteOnly : kModeReadWrite));
    }
    if (c.read_k2) {
      ASSERT_TRUE(run_rw(m, 2, {k2}, {"yy"}));
    }
    EXPECT_EQ(m.commit(100).has_value(), c.want_commit) << c.name;
  }
}

TEST(MvccManager, LostUpdateIsRefused) {
  // Two read-modify-write transactions of one key, one read and one write
  // each: the second to commit must fail.
  MvccManager m;
  for (uint64_t id : {1, 2}) {
    m.begin_with_mode(id, kModeReadWrite);
    m.record_read(id, "counter");
    m.record_write(id, "counter");
  }
  EXPECT_TRUE(m.commit(1));
  EXPECT_FALSE(m.commit(2));
}

TEST(MvccManager, BlindWriteWithOneKeyAlwaysPasses) {
  MvccManager m;
  m.begin_with_mode(1, kModeReadWrite);
  m.record_write(1, "a");
  ASSERT_TRUE(run_rw(m, 2, {"a"}, {"b"}));
  EXPECT_TRUE(m.commit(1));
}

TEST(MvccManager, HistoryBeforeTheSnapshotNeverRefuses) {
  MvccManager m;
  ASSERT_TRUE(run_rw(m, 1, {"k2"}, {"k1"}));
  EXPECT_TRUE(run_rw(m, 2, {"k1"}, {"k2"}));  // began after 1 committed
}

TEST(MvccManager, DangerousChainThroughACommittedPivotIsRefused) {
  // in -rw-> pivot -rw-> out, where out commits first, then the pivot, and
  // the reader last: each pair alone is fine, the chain is not.
  MvccManager m;
  m.begin_with_mode(1, kModeReadWrite);  // in: reads x, writes w
  m.begin_with_mode(2, kModeReadWrite);  // pivot: reads y, writes x
  m.begin_with_mode(3, kModeReadWrite);  // out: reads z, writes y
  m.record_read(3, "z");
  m.record_write(3, "y");
  ASSERT_TRUE(m.commit(3));
  m.record_read(2, "y");
  m.record_write(2, "x");
  ASSERT_TRUE(m.commit(2));
  m.record_read(1, "x");
  m.record_write(1, "w");
  EXPECT_FALSE(m.commit(1));
}

TEST(MvccManager, WhoEntersTheHistory) {
  MvccManager m;
  ASSERT_TRUE(run_rw(m, 1, {"a"}, {"b"}, kModeWriteOnly));
  ASSERT_TRUE(run_rw(m, 2, {"a"}, {"b"}, kModeReadOnly));
  ASSERT_TRUE(run_rw(m, 3, {"a"}, {}));
  EXPECT_EQ(m.history_count(), 0u);
  ASSERT_TRUE(run_rw(m, 4, {"a"}, {"b"}));
  EXPECT_EQ(m.history_count(), 1u);
  // A blind read-write writer is kept too: a later reader of what it wrote
  // needs it to see the anti-dependency.
  ASSERT_TRUE(run_rw(m, 5, {}, {"c"}));
  EXPECT_EQ(m.history_count(), 2u);
  // Modes 0 and 1 are never refused, whatever the history holds.
  m.begin_with_mode(6, kModeReadOnly);
  m.begin_with_mode(7, kModeWriteOnly);
  m.record_write(6, "a");
  m.record_write(7, "a");
  ASSERT_TRUE(run_rw(m, 8, {"a", "q"}, {"a", "r"}));
  EXPECT_TRUE(m.commit(6));
  EXPECT_TRUE(m.commit(7));
}

TEST(MvccManager, ReadTrackingStopsAtTheCap) {
  MvccManager m;
  m.begin_with_mode(1, kModeReadWrite);
  for (size_t i = 0; i < MvccManager::kMaxTrackedReads; ++i) m.record_read(1, std::to_string(i));
  m.record_read(1, "late");
  m.record_write(1, "w");
  auto t = m.transaction(1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->read_set.size(), MvccManager::kMaxTrackedReads);
  EXPECT_FALSE(t->read_set.contains(std::string_view("late")));
  ASSERT_TRUE(run_rw(m, 2, {"w"}, {"late"}));  // would conflict if tracked
  EXPECT_TRUE(m.commit(1));
}

TEST(MvccManager, HistoryPrunedAboveTwiceTheBound) {
  MvccManager m;
  const uint64_t bound = 2 * m.max_history();
  for (uint64_t i = 1; i <= bound; ++i) ASSERT_TRUE(run_rw(m, i, {"r"}, {fmt::format("w{}", i)}));
  EXPECT_EQ(m.history_count(), bound);
  ASSERT_TRUE(run_rw(m, bound + 1, {"r"}, {"w"}));
  // Only the newest entry is at or above the mark (the next timestamp).
  EXPECT_EQ(m.history_count(), 1u);

  // An old transaction keeps everything committed after its start.
  MvccManager h;
  h.begin_with_mode(1'000'000, kModeReadOnly);
  for (uint64_t i = 1; i <= bound + 10; ++i) ASSERT_TRUE(run_rw(h, i, {"r"}, {"w"}));
  EXPECT_EQ(h.history_count(), bound + 10);
  EXPECT_EQ(h.min_active_ts(), 1u);
}

TEST(MvccManager, AbortRetiresAndReturnsTheWriteSet) {
  MvccManager m;
  m.begin_with_mode(1, kModeReadWrite);
  m.begin_with_mode(2, kModeReadWrite);
  ASSERT_TRUE(run_rw(m, 3, {}, {"x"}));
  m.begin_with_mode(4, kModeReadWrite);
  m.record_write(1, "a");
  EXPECT_EQ(m.min_active_ts(), 1u);
  auto ws = m.abort(1);
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->contains(std::string_view("a")));
  EXPECT_FALSE(m.abort(1));
  EXPECT_EQ(m.min_active_ts(), 1u);  // 2 still runs
  m.abort(2);
  EXPECT_EQ(m.min_active_ts(), 2u);
  m.abort(4);
  EXPECT_EQ(m.min_active_ts(), m.next_ts());
  m.record_write(4, "ignored");  // not active: nothing
  EXPECT_EQ(m.active_count(), 0u);
}

TEST(SsiBloomFilter, SizingProbesAndEmptyKeys) {
  EXPECT_EQ(SsiBloomFilter::words_for(64), 10u);
  EXPECT_EQ(SsiBloomFilter::words_for(0), 0u);
  SsiBloomFilter f;
  EXPECT_FALSE(f.has_bits());
  EXPECT_FALSE(f.may_contain(""));
  EXPECT_FALSE(f.may_contain("a"));
  f.insert("");
  EXPECT_EQ(f.word_count(), 10u);
  EXPECT_TRUE(f.may_contain(""));

  // The probes of a key are h1 + i*h2 mod 640, h1 over the length prefix.
  SsiBloomFilter g;
  const std::string key(40, 'k');
  g.insert(key);
  auto [h1, h2] = SsiBloomFilter::probe_hashes(key);
  std::string msg(8, '\0');
  msg[0] = static_cast<char>(key.size());
  EXPECT_EQ(h1, lirndb_core::siphash13(msg + key));
  EXPECT_EQ(h2, lirndb_core::xxh3_64_early(key));
  std::vector<uint64_t> want(10, 0);
  for (uint64_t i = 0, p = h1; i < 7; ++i, p += h2) want[(p % 640) / 64] |= 1ULL << (p % 640 % 64);
  EXPECT_EQ(*g.words(), want);

  SsiBloomFilter zero(0, 7);  // no bits: inserts do nothing
  zero.insert("a");
  EXPECT_FALSE(zero.may_contain("a"));
}

}  // namespace
}  // namespace lirndb_storage

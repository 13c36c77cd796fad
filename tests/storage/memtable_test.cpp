/*
 * Runs one set of tests over five memtable set-ups, plain and arena, with and without an ordered
 * index, all reached through MemTableKind. A write leaves a pending version under a transaction
 * id; commit then stamps the keys of a key set with a timestamp, or abort drops them. A read takes
 * its own pending version if there is one, otherwise the newest committed one strictly below its
 * snapshot. Randomized tests compare the tables with a std::map model and with each other, and the
 * last test covers the hashed key handle of the arena table.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lirndb-core/hash.h"
#include "lirndb-storage/src/mvcc_in_memory.h"

namespace lirndb_storage {
namespace {

// One table set-up under test. make builds a new, empty table at each call, and name becomes part
// of the gtest name, so it must be unique and made of letters, digits and underscores.
struct Kind {
  const char* name;
  bool ordered;  // scans come back in ascending key order
  MemTableKind (*make)();
};

const Kind kKinds[] = {
    {"plain_deferred", true,
     [] { return MemTableKind(MvccMemTable::with_index_mode(true, true)); }},
    {"plain_ordered_set", true,
     [] { return MemTableKind(MvccMemTable::with_index_mode(true, false)); }},
    {"plain_unordered", false,
     [] { return MemTableKind(MvccMemTable::with_index_mode(false, true)); }},
    {"arena_unordered", false,
     [] { return MemTableKind(ArenaMvccMemTable::with_ordered_index(false)); }},
    {"arena_ordered", true,
     [] { return MemTableKind(ArenaMvccMemTable::with_ordered_index(true)); }},
};

class MemTableTest : public ::testing::TestWithParam<Kind> {
 protected:
  MemTableKind m = GetParam().make();

  // Writes and commits one key in a transaction of its own; a nullopt value commits a deletion. A
  // failed ASSERT here leaves only this helper, and the calling test goes on.
  void put_commit(std::string_view k, std::optional<std::string_view> v, uint64_t txn,
                  uint64_t ts) {
    ASSERT_TRUE(m.write(k, v, txn).ok());
    KeySet ks;
    ks.insert(KeyBuffer(k));
    m.commit(txn, ts, ks);
  }
  // Sorts only for unordered kinds. Ordered kinds pass through untouched, so a scan in the wrong
  // order still fails.
  ScanResult sorted(ScanResult r) {
    if (!GetParam().ordered) std::sort(r.begin(), r.end());
    return r;
  }
};

TEST_P(MemTableTest, VisibilityAtEachSnapshot) {
  put_commit("k", "v3", 1, 3);
  put_commit("k", "v5", 2, 5);
  // The bound is strict: snapshot 5 does not see the version at 5 and reads v3, while 6 reads v5.
  // Reader 99 has no writes of its own to interfere.
  const struct {
    uint64_t snap;
    std::optional<std::string> want;
  } cases[] = {{6, "v5"}, {5, "v3"}, {4, "v3"}, {3, std::nullopt}, {1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(m.read("k", c.snap, 99), c.want) << c.snap;
  EXPECT_EQ(m.read("absent", 100, 99), std::nullopt);
}

TEST_P(MemTableTest, VersionsInstalledOutOfTimestampOrder) {
  // Concurrent commits install in any order; reads go by timestamp, and of
  // two versions with one timestamp the later installed wins.
  uint64_t txn = 1;
  for (auto [ts, v] :
       {std::pair<uint64_t, const char*>{5, "v5"}, {3, "v3"}, {9, "v9a"}, {7, "v7"}, {9, "v9b"}}) {
    put_commit("k", v, txn++, ts);
  }
  // Snapshot 10 finds two versions at 9 and takes v9b, installed last; snapshot 9 sees neither and
  // falls back to v7.
  const struct {
    uint64_t snap;
    std::optional<std::string> want;
  } cases[] = {{10, "v9b"}, {9, "v7"}, {8, "v7"}, {6, "v5"}, {4, "v3"}, {3, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(m.read("k", c.snap, 99), c.want) << c.snap;
  EXPECT_EQ(m.gc(6), 1u);  // only v3 is below what a snapshot at 6 reads
  for (const auto& c : cases) {
    // Snapshots below the watermark are left out because their versions may be gone: 4 used to
    // read v3, which was just collected.
    if (c.snap >= 6) {
      EXPECT_EQ(m.read("k", c.snap, 99), c.want) << c.snap;
    }
  }
}

TEST_P(MemTableTest, ManyVersionsInAnyInstallOrder) {
  // Versions at 2, 4, ..., 80 installed in a shuffled order: every snapshot
  // sees the newest below it, before and after a collection.
  std::vector<uint64_t> stamps;
  for (uint64_t ts = 2; ts <= 80; ts += 2) stamps.push_back(ts);
  // The fixed seed gives the same install order on each run, so a failure can be repeated.
  std::shuffle(stamps.begin(), stamps.end(), std::mt19937(7));
  uint64_t txn = 1;
  for (uint64_t ts : stamps) put_commit("k", fmt::format("v{}", ts), txn++, ts);
  auto want = [](uint64_t snap) -> std::optional<std::string> {
    if (snap <= 2) return std::nullopt;
    // Integer division finds the largest even stamp below snap: for 7 it is 6 / 2 * 2 = 6, and for
    // 8 it is 7 / 2 * 2 = 6 as well, since the version at 8 is not yet visible.
    return fmt::format("v{}", std::min<uint64_t>(80, (snap - 1) / 2 * 2));
  };
  for (uint64_t snap = 1; snap <= 82; ++snap) EXPECT_EQ(m.read("k", snap, 99), want(snap)) << snap;
  EXPECT_EQ(m.gc(41), 19u);  // 2..38 go; 40 is what a snapshot at 41 reads
  for (uint64_t snap = 41; snap <= 82; ++snap) EXPECT_EQ(m.read("k", snap, 99), want(snap)) << snap;
  // Snapshot 40 would have read v38, which the collection dropped; below the watermark a read can
  // find nothing.
  EXPECT_EQ(m.read("k", 40, 99), std::nullopt);
}

// A get holds nothing that a writer of the same key waits for, and what it
// reads stays intact: while a reader holds the view of a value, another
// thread commits a newer version of the key and collects the one being
// read.
TEST_P(MemTableTest, ReaderBlocksNoWriterAndKeepsItsVersion) {
  const std::string old_value(100, 'a'), new_value(100, 'b');
  put_commit("k", old_value, 1, 3);
  std::promise<void> start;
  std::promise<uint64_t> collected;
  // The writer starts only when the read callback says so, which places its commit and its
  // collection inside the time the reader holds the view.
  std::thread writer([&, go = start.get_future()]() mutable {
    go.wait();
    put_commit("k", new_value, 2, 5);
    collected.set_value(m.gc(100));
  });
  std::future<uint64_t> done = collected.get_future();
  const bool found = m.read_with("k", 10, 99, [&](std::string_view v) {
    start.set_value();
    // The wait is bounded: if the writer were blocked by this reader, the callback would report it
    // after 10 s and return, letting the writer finish and the join succeed.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the writer waited for the reader";
    // Checked after the collection has finished, so the view must still refer to live memory
    // although its version has left the table.
    EXPECT_EQ(v, old_value);
  });
  writer.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(done.get(), 1u);
  EXPECT_EQ(m.read("k", 10, 99), new_value);
}

TEST_P(MemTableTest, OwnTombstoneHidesOthersStillSee) {
  put_commit("k", "old", 1, 1);
  // A pending deletion counts as the owner's own write: transaction 7 sees the key as gone, while
  // another transaction or a read without one still gets the committed value.
  ASSERT_TRUE(m.write("k", std::nullopt, 7).ok());
  EXPECT_EQ(m.read("k", 10, 7), std::nullopt);
  EXPECT_EQ(m.read("k", 10, 8), "old");
  EXPECT_EQ(m.read("k", 10, std::nullopt), "old");
}

TEST_P(MemTableTest, WriteWriteConflictUntilCommitOrAbort) {
  for (bool commit_first : {true, false}) {
    // Each round needs its own table, as versions left from the commit round would change what the
    // abort round starts from.
    MemTableKind t = GetParam().make();
    ASSERT_TRUE(t.write("k", "a", 1).ok());
    Status s = t.write("k", "b", 2);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), "Internal error: Write-write conflict detected");
    EXPECT_EQ(t.read("k", 100, 1), "a");  // the owner keeps its version
    KeySet ks;
    ks.insert(KeyBuffer("k"));
    if (commit_first) {
      t.commit(1, 50, ks);  // newer than txn 2's snapshot: still no conflict
    } else {
      t.abort(1, ks);
    }
    EXPECT_TRUE(t.write("k", "b", 2).ok());
    // Snapshot 1 is far below the commit at 50, yet transaction 2 reads "b", because its own
    // pending version does not depend on the snapshot.
    EXPECT_EQ(t.read("k", 1, 2), "b");
  }
}

TEST_P(MemTableTest, RewriteKeepsOnePendingVersionAndCountsBoth) {
  ASSERT_TRUE(m.write("key", "12345", 1).ok());
  ASSERT_TRUE(m.write("key", "1", 1).ok());
  // The replaced first write still counts: 8 bytes for key and value, plus 4 for the second, make
  // 12.
  EXPECT_EQ(m.size_bytes(), (3u + 5u) + (3u + 1u));
  KeySet ks;
  ks.insert(KeyBuffer("key"));
  m.commit(1, 4, ks);
  EXPECT_EQ(m.read("key", 5, 2), "1");
  EXPECT_EQ(m.gc(0), 0u);  // a single version is never pruned
  m.abort_all(42);         // a transaction that wrote nothing
  m.abort(42, ks);
  EXPECT_EQ(m.read("key", 5, 2), "1");
}

TEST_P(MemTableTest, GcKeepsWhatTheWatermarkSees) {
  // Versions at 10, 7, 4, 2, freshly written before each gc.
  const struct {
    // The newest version below the watermark has to stay. At 5 that is 4, so only 2 goes; at 11 it
    // is 10, so 7, 4 and 2 go; at 1 nothing lies below, so nothing goes.
    uint64_t watermark;
    uint64_t dropped;
    std::vector<uint64_t> visible_at;  // snapshots that must still read
  } cases[] = {{5, 1, {5, 8, 11}}, {11, 3, {11}}, {1, 0, {3, 5, 8, 11}}};
  for (const auto& c : cases) {
    MemTableKind t = GetParam().make();
    uint64_t txn = 1;
    for (uint64_t ts : {2, 4, 7, 10}) {
      ASSERT_TRUE(t.write("k", fmt::format("v{}", ts), txn).ok());
      KeySet ks;
      ks.insert(KeyBuffer("k"));
      t.commit(txn++, ts, ks);
    }
    // A pending version on another key, owned by the next unused id, which the collection must
    // leave alone.
    ASSERT_TRUE(t.write("other", "x", txn).ok());
    KeySet before;
    std::vector<std::optional<std::string>> reads;
    for (uint64_t s : c.visible_at) reads.push_back(t.read("k", s, std::nullopt));
    EXPECT_EQ(t.gc(c.watermark), c.dropped) << c.watermark;
    for (size_t i = 0; i < c.visible_at.size(); ++i) {
      EXPECT_EQ(t.read("k", c.visible_at[i], std::nullopt), reads[i]);
    }
    EXPECT_EQ(t.read("other", 100, txn), "x");  // pending versions untouched
    EXPECT_EQ(t.gc(c.watermark), 0u);           // nothing written since
  }
}

TEST_P(MemTableTest, KeyNotWrittenSinceIsNotExamined) {
  for (uint64_t ts : {1, 2, 3}) put_commit("k", "v", ts, ts);
  EXPECT_EQ(m.gc(0), 0u);                        // drains the slot of the writes above
  for (int i = 0; i < 4; ++i) m.gc(100);         // and the other slots
  // Snapshot 2 reads the version at 1. A gc(100) that had looked at this key would have dropped
  // it, so its survival shows the key was skipped.
  EXPECT_EQ(m.read("k", 2, std::nullopt), "v");  // all three versions kept
  EXPECT_EQ(m.read("k", 3, std::nullopt), "v");
  put_commit("k", "v", 4, 4);
  // The new write makes the key a candidate again, and the versions at 1, 2 and 3 all go at once.
  EXPECT_EQ(m.gc(100), 3u);
}

TEST_P(MemTableTest, ScanBoundsTombstonesAndPendingVersions) {
  for (auto* k : {"a", "ab", "abc", "b", "ba", "c"}) put_commit(k, fmt::format("v{}", k), 1, 1);
  put_commit("ab", std::nullopt, 2, 2);                         // tombstone
  ASSERT_TRUE(m.write("abd", "mine", 9).ok());                  // own pending
  ASSERT_TRUE(m.write("abe", "theirs", 8).ok());                // another's pending
  ASSERT_TRUE(m.write(std::string("a\xff", 2), "hi", 9).ok());  // sorts after "abe"
  const uint64_t s = 10;
  auto keys = [&](ScanResult r) {
    std::vector<std::string> out;
    for (auto& [k, v] : sorted(std::move(r))) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  // Ranges include the start and exclude the end, and an empty end means no upper limit. An empty
  // or reversed range gives no rows.
  EXPECT_EQ(keys(m.scan_range("", "", s, 9)),
            (V{"a", "abc", "abd", std::string("a\xff", 2), "b", "ba", "c"}));
  EXPECT_EQ(keys(m.scan_range("ab", "b", s, 9)), (V{"abc", "abd", std::string("a\xff", 2)}));
  EXPECT_EQ(keys(m.scan_range("b", "b", s, 9)), V{});
  EXPECT_EQ(keys(m.scan_range("c", "a", s, 9)), V{});
  EXPECT_EQ(keys(m.scan_range("b", "", s, 9)), (V{"b", "ba", "c"}));
  EXPECT_EQ(keys(m.scan_range("zz", "", s, 9)), V{});
  EXPECT_EQ(keys(m.scan_prefix("ab", s, 9)), (V{"abc", "abd"}));
  EXPECT_EQ(keys(m.scan_prefix("ab", s, 8)), (V{"abc", "abe"}));
  EXPECT_EQ(keys(m.scan_prefix("ab", 2, 7)), (V{"ab", "abc"}));  // before the delete
  // Transaction 7 has no writes, so it sees a, abc, b, ba and c: ab is deleted, and the three
  // pending keys belong to others.
  EXPECT_EQ(keys(m.scan_prefix("", s, 7)).size(), 5u);
  auto r = m.scan_range("abd", "abe", s, 9);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second, "mine");
}

TEST_P(MemTableTest, InlineAndHeapKeysAlike) {
  // Lengths on both sides of the 24 bytes an arena key handle keeps inline. The 25-byte key
  // extends the 24-byte one, so a single prefix scan has to find both forms.
  const std::string k23(23, 'p'), k24(24, 'q'), k25(25, 'q');
  put_commit(k23, "inline", 4, 1);
  put_commit(k24, "short", 1, 1);
  put_commit(k25, "long", 2, 2);
  put_commit(k25, "long2", 3, 3);
  EXPECT_EQ(m.read(k23, 5, std::nullopt), "inline");
  EXPECT_EQ(m.read(k24, 5, std::nullopt), "short");
  EXPECT_EQ(m.read(k25, 5, std::nullopt), "long2");
  EXPECT_EQ(sorted(m.scan_prefix(k24, 5, 0)), (ScanResult{{k24, "short"}, {k25, "long2"}}));
  EXPECT_EQ(m.gc(4), 1u);
  EXPECT_EQ(m.read(k25, 4, std::nullopt), "long2");
}

TEST_P(MemTableTest, RandomizedAgainstAMap) {
  // Single-threaded transactions over few keys; the model is the committed
  // state plus each open transaction's own writes.
  std::mt19937_64 rng(GetParam().ordered ? 7 : 11);
  std::map<std::string, std::string> committed;
  uint64_t ts = 1;
  for (uint64_t txn = 1; txn <= 400; ++txn) {
    std::map<std::string, std::optional<std::string>> mine;
    KeySet ws;
    const int ops = 1 + rng() % 6;
    for (int i = 0; i < ops; ++i) {
      std::string k = fmt::format("k{}", rng() % 30);
      if (rng() % 4 == 0) k += std::string(30, 'x');  // heap-sized keys too
      if (rng() % 3 == 0) {
        ASSERT_TRUE(m.write(k, std::nullopt, txn).ok());
        mine[k] = std::nullopt;
      } else {
        std::string v = std::to_string(rng());
        ASSERT_TRUE(m.write(k, v, txn).ok());
        mine[k] = v;
      }
      ws.insert(KeyBuffer(k));
    }
    // What this transaction should see: the committed state with its own writes laid over it,
    // where a deletion erases the key.
    std::map<std::string, std::string> view = committed;
    for (auto& [k, v] : mine) v ? void(view[k] = *v) : void(view.erase(k));
    ScanResult want(view.begin(), view.end());
    ASSERT_EQ(sorted(m.scan_range("", "", ts, txn)), want);
    const std::string lo = "k1", hi = "k2";
    ScanResult want_range;
    // The model's version of the half-open range: it takes in k1, k10 to k19 and their padded
    // forms, and stops before k2.
    for (auto it = view.lower_bound(lo); it != view.end() && it->first < hi; ++it) {
      want_range.push_back(*it);
    }
    ASSERT_EQ(sorted(m.scan_range(lo, hi, ts, txn)), want_range);
    if (rng() % 4 == 0) {
      m.abort(txn, ws);
    } else {
      // Committing at ts and then raising it keeps the next snapshot strictly above this commit.
      // After an abort neither ts nor the model changes, so the next scan would expose leftovers.
      m.commit(txn, ts++, ws);
      committed = view;
    }
    // The watermark equals the snapshot used just below, so this collection must not change any of
    // those reads.
    if (rng() % 10 == 0) m.gc(ts);
    for (auto& [k, v] : committed) ASSERT_EQ(m.read(k, ts, std::nullopt), v);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemTableTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArenaMemTable, MatchesThePlainMemTable) {
  MemTableKind plain(MvccMemTable::with_index_mode(true, true));
  MemTableKind arena(ArenaMvccMemTable::with_ordered_index(false));
  std::mt19937_64 rng(3);
  uint64_t ts = 1;
  for (uint64_t txn = 1; txn <= 300; ++txn) {
    KeySet ws;
    for (int i = 0; i < 4; ++i) {
      // One repeated letter and a length from 0 to 39 give few distinct keys, on both sides of the
      // inline limit.
      std::string k(rng() % 40, 'a' + rng() % 3);  // prefixes of each other, empty key too
      std::optional<std::string> v;
      if (rng() % 4) v = std::to_string(rng());
      // Writer 0 and txn interleave to provoke conflicts in both alike.
      const uint64_t w = (rng() % 5 == 0) ? 0 : txn;
      // Writer 0 is never committed or aborted, so a key it wins stays pending and later writes by
      // others are refused in both tables.
      const bool p = plain.write(k, v, w).ok(), a = arena.write(k, v, w).ok();
      ASSERT_EQ(p, a);
      // A refused write still adds its key, so commit and abort also meet keys on which txn has
      // nothing pending.
      if (w == txn) ws.insert(KeyBuffer(k));
    }
    const std::string prefix(rng() % 3, 'a');
    auto ap = arena.scan_prefix(prefix, ts, txn);
    std::sort(ap.begin(), ap.end());
    ASSERT_EQ(plain.scan_prefix(prefix, ts, txn), ap);
    auto ar = arena.scan_range("a", "b", ts, txn);
    std::sort(ar.begin(), ar.end());
    ASSERT_EQ(plain.scan_range("a", "b", ts, txn), ar);
    if (txn % 3 == 0) {
      plain.abort(txn, ws);
      arena.abort(txn, ws);
    } else {
      plain.commit(txn, ts, ws);
      arena.commit(txn, ts, ws);
      ++ts;
    }
    if (txn % 7 == 0) {
      // No underflow: the first collection comes at txn 7, when five commits have raised ts to 6,
      // giving a watermark of 4.
      ASSERT_EQ(plain.gc(ts - 2), arena.gc(ts - 2));
    }
  }
  EXPECT_EQ(plain.size_bytes(), arena.size_bytes());
}

TEST(ArenaKeyHandle, FormsEqualityAndCollisions) {
  const ArenaKeyHandle empty;
  EXPECT_TRUE(empty.is_inline());
  // With no bytes to fold in, FNV-1a returns its starting value.
  EXPECT_EQ(empty.hash(), lirndb_core::kFnv1a64OffsetBasis);
  EXPECT_TRUE(ArenaKeyHandle(std::string(24, 'x')).is_inline());
  EXPECT_FALSE(ArenaKeyHandle(std::string(25, 'x')).is_inline());
  EXPECT_EQ(ArenaKeyHandle("ab").hash(), lirndb_core::fnv1a_64("ab"));
  EXPECT_LT(ArenaKeyHandle("ab"), ArenaKeyHandle("abc"));
  // With signed chars 0x80 would be -128 and sort before 0x7f.
  EXPECT_LT(ArenaKeyHandle("ab\x7f"), ArenaKeyHandle("ab\x80"));  // unsigned bytes

  // Two different keys under one hash stay two entries.
  auto x = ArenaKeyHandle::with_hash_for_testing("x", 5);
  auto y = ArenaKeyHandle::with_hash_for_testing(std::string(30, 'y'), 5);
  EXPECT_NE(x, y);
  // Both keys carry the forced hash 5, so the map can tell them apart only by comparing their
  // bytes, one inline and one not.
  lirndb_core::ShardedMap<ArenaKeyHandle, int, ArenaKeyHandleHash> map;
  map.insert_or_assign(x, 1);
  map.insert_or_assign(y, 2);
  EXPECT_EQ(map.size(), 2u);
  int got = 0;
  EXPECT_TRUE(map.with_read(y, [&](int v) { got = v; }));
  EXPECT_EQ(got, 2);
}

}  // namespace
}  // namespace lirndb_storage

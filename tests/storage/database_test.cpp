/*
 * Opens Database in scratch directories and checks snapshot reads, error texts, usage counters,
 * marker files and how the configuration reaches the parts beneath. Transactions begin on the
 * storage behind Database, reached through raw(); the resulting handle then goes to Database for
 * reads, writes and commits. Internal state such as read sets, the memtable and the sync policy is
 * also inspected through raw(). Closing means dropping the last shared_ptr, so the tests that
 * reopen a directory reset theirs first.
 */
#include "lirndb-storage/src/database.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lirndb-storage/src/mvcc_in_memory.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/durable_storage_peer.h"
#include "storage/support/fault_wal_file.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using lirndb_core::LirnDBError;
using lirndb_test::read_file;
using lirndb_test::ScratchDir;

std::shared_ptr<Database> open_db(const std::filesystem::path& dir, uint8_t policy = 1) {
  DatabaseConfig c;
  c.index_policy = policy;
  auto db = Database::open_with_config(dir, c);
  EXPECT_TRUE(db.ok()) << db.error().to_string();
  return std::move(db).value();
}

// Mode 2 is read-write and mode 0 read-only. Both handle fields get the same id, and the begin
// result is dereferenced unchecked, so the storage must still accept transactions.
TxnHandle begin(Database& db, uint8_t mode = 2) {
  uint64_t id = *raw(db).storage().begin_with_mode(mode);
  return TxnHandle{id, id};
}

// Sorted because only the ordered memtable is expected to return pairs in key order; a test of the
// order itself has to look at the pairs directly.
std::vector<std::string> keys_of(const KvPairs& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.first);
  std::sort(out.begin(), out.end());
  return out;
}

// Index policies 1 and 2 give the ordered plain memtable, 0 and 3 the arena.
class DatabasePolicies : public ::testing::TestWithParam<uint8_t> {};

TEST_P(DatabasePolicies, ReadsWritesAndScansAtTheSnapshot) {
  ScratchDir dir;
  auto db = open_db(dir.path(), GetParam());
  auto w = begin(*db);
  for (std::string_view k : {"ab", "abc", "abd", "b", "ac"}) {
    std::string v = "v";
    v.append(k);
    ASSERT_TRUE(db->put(w, k, v).ok());
  }
  EXPECT_EQ(**db->get(w, "abc"), "vabc");  // own uncommitted write
  // Begun before w commits, so its snapshot must miss "abc" both while the write is pending and
  // after the commit.
  auto other = begin(*db);
  EXPECT_EQ(*db->get(other, "abc"), std::nullopt);
  ASSERT_TRUE(db->commit(w).ok());
  EXPECT_EQ(*db->get(other, "abc"), std::nullopt);  // snapshot before the commit

  auto r = begin(*db);
  EXPECT_EQ(keys_of(*db->scan(r, "ab")), (std::vector<std::string>{"ab", "abc", "abd"}));
  // The empty prefix matches all five keys; scan() would refuse it, as it wants at least two
  // bytes.
  EXPECT_EQ(keys_of(*db->scan_unchecked(r, "")).size(), 5u);
  // The range is half-open: "abc" itself is included, the end "b" is not, and "ab" sorts before
  // the start.
  EXPECT_EQ(keys_of(*db->scan_range(r, "abc", "b")),
            (std::vector<std::string>{"abc", "abd", "ac"}));
  // An empty end means no upper bound, so "b" is now included.
  EXPECT_EQ(keys_of(*db->scan_range(r, "abd", "")), (std::vector<std::string>{"abd", "ac", "b"}));
  EXPECT_TRUE(db->scan_range(r, "b", "b")->empty());
  auto d = begin(*db);
  ASSERT_TRUE(db->delete_key(d, "abc").ok());
  // A transaction's own uncommitted delete hides the key from its scans, although the committed
  // version is still there for others.
  EXPECT_EQ(keys_of(*db->scan(d, "ab")), (std::vector<std::string>{"ab", "abd"}));
  ASSERT_TRUE(db->commit(d).ok());
  EXPECT_EQ(**db->get(r, "abc"), "vabc");  // r's snapshot still sees it
  if (raw(*db).memtable().is_ordered()) {
    // A new snapshot taken after d committed, so "abc" is gone and two pairs remain. They are
    // compared unsorted, which is why this runs only for the ordered memtable.
    auto pairs = *db->scan(begin(*db), "ab");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "ab");  // byte order
  }
}

INSTANTIATE_TEST_SUITE_P(IndexPolicies, DatabasePolicies, ::testing::Values(0, 1, 2, 3));

TEST(Database, ShortPrefixAndUnknownTransaction) {
  ScratchDir dir;
  auto db = open_db(dir.path());
  auto t = begin(*db);
  auto r = db->scan(t, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), LirnDBError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().message(),
            "Prefix too short: 1 bytes (minimum 2 required). Use scan_unchecked() for "
            "unrestricted scans.");
  uint64_t q = db->counters().queries_executed.load();
  EXPECT_FALSE(db->scan_path(t, "").ok());
  EXPECT_EQ(db->counters().queries_executed.load(), q + 1);  // counted even when failing
  // Only one transaction has begun in this database, so 999 names none.
  TxnHandle unknown{999, 999};
  const std::string kNotFound = "Internal error: Transaction not found";
  EXPECT_EQ(db->get(unknown, "k").error().to_string(), kNotFound);
  EXPECT_EQ(db->scan(unknown, "kk").error().to_string(), kNotFound);
  EXPECT_EQ(db->scan_range(unknown, "", "").error().to_string(), kNotFound);
  EXPECT_EQ(db->put(unknown, "k", "v").error().to_string(), kNotFound);
  uint64_t c = db->counters().transactions_committed.load();
  EXPECT_FALSE(db->commit(unknown).ok());
  // The counter counts attempts: the commit of the unknown transaction failed and still raised it
  // by one.
  EXPECT_EQ(db->counters().transactions_committed.load(), c + 1);
}

// A thread that read in a transaction keeps its record for later reads; the
// record must stop answering once the transaction ends, and must never answer
// for another transaction or another database.
TEST(Database, ReadsFindTheirOwnTransactionOnly) {
  const std::string kNotFound = "Internal error: Transaction not found";
  ScratchDir dir_a, dir_b;
  auto a = open_db(dir_a.path());
  auto b = open_db(dir_b.path());

  // Ended transactions, read in just before they ended.
  for (bool commit : {true, false}) {
    auto t = begin(*a);
    ASSERT_TRUE(a->get(t, "k").ok());
    ASSERT_TRUE(commit ? a->commit(t).ok() : raw(*a).storage().abort(t.txn_id).ok());
    EXPECT_EQ(a->get(t, "k").error().to_string(), kNotFound) << commit;
    EXPECT_EQ(a->scan(t, "kk").error().to_string(), kNotFound) << commit;
    EXPECT_EQ(a->scan_range(t, "", "").error().to_string(), kNotFound) << commit;
  }

  // Both databases hand out the same ids; each pending write stays in its own.
  auto ta = begin(*a);
  // a has already used up ids on the two ended transactions, so b begins extra ones until its id
  // catches up. The assertion below stops the test if the ids do not meet.
  TxnHandle tb = begin(*b);
  while (tb.txn_id < ta.txn_id) tb = begin(*b);
  ASSERT_EQ(ta.txn_id, tb.txn_id);
  ASSERT_TRUE(a->put(ta, "k", "in a").ok());
  ASSERT_TRUE(b->put(tb, "k", "in b").ok());
  // Ids eight apart share a slot of the per-thread cache.
  auto tc = begin(*a);
  while (tc.txn_id != ta.txn_id + 8) tc = begin(*a);
  ASSERT_TRUE(a->put(tc, "kc", "in c").ok());
  // ta and tc compete for one cache slot, and tb has the same id as ta in another database. Going
  // round twice makes each read follow reads of the others, so a record matched by slot or id
  // alone would return a wrong value.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(**a->get(ta, "k"), "in a");
    EXPECT_EQ(**b->get(tb, "k"), "in b");
    EXPECT_EQ(**a->get(tc, "kc"), "in c");
    // Neither transaction has committed, so neither may see the other's pending key.
    EXPECT_EQ(*a->get(tc, "k"), std::nullopt);
    EXPECT_EQ(*a->get(ta, "kc"), std::nullopt);
  }
  // A database closed under a running transaction: its cached record does
  // not answer for the reopened one.
  b.reset();
  // The reopened database has begun no transaction yet, so anything but not-found would come from
  // the record cached before the close.
  b = open_db(dir_b.path());
  EXPECT_EQ(b->get(tb, "k").error().to_string(), kNotFound);
}

TEST(Database, UsageCounters) {
  ScratchDir dir;
  auto db = open_db(dir.path());
  auto a = begin(*db);
  auto b = begin(*db);
  ASSERT_TRUE(db->put(a, "key", "value").ok());
  // a still holds an uncommitted version of "key", so b's write is refused at once rather than at
  // commit.
  EXPECT_FALSE(db->put(b, "key", "other").ok());  // conflict, still counted
  EXPECT_EQ(db->counters().bytes_written.load(), 3u + 5u + 3u + 5u);
  ASSERT_TRUE(db->commit(a).ok());
  auto r = begin(*db);
  uint64_t before = db->counters().bytes_read.load();
  EXPECT_EQ(**db->get(r, "key"), "value");
  // A get counts only the value's 5 bytes, not the key's 3; the scan in the next test counts both.
  EXPECT_EQ(db->counters().bytes_read.load(), before + 5);
}

TEST(Database, ScanPathDropsKeysThatAreNotUtf8ButCountsTheirBytes) {
  ScratchDir dir;
  auto db = open_db(dir.path());
  auto a = begin(*db);
  // The byte 0xff cannot occur in valid UTF-8, so this key matches the prefix but cannot be
  // returned as a path.
  ASSERT_TRUE(db->put(a, std::string("pa\xff", 3), "12").ok());
  ASSERT_TRUE(db->put(a, "pab", "123").ok());
  ASSERT_TRUE(db->commit(a).ok());
  auto r = begin(*db);
  uint64_t before = db->counters().bytes_read.load();
  auto out = db->scan_path(r, "pa");
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].first, "pab");
  // The dropped pair still counts: 3 key bytes plus 2 value bytes, then 3 plus 3 for "pab".
  EXPECT_EQ(db->counters().bytes_read.load(), before + 5 + 6);
}

TEST(Database, ReadTrackingIsBoundedAndOnlyForReadWrite) {
  ScratchDir dir;
  auto db = open_db(dir.path());
  auto ro = begin(*db, 0);
  auto rw = begin(*db, 2);
  // None of these keys exists, so the expected read set shows that misses are tracked too. With
  // 20000 distinct keys, half exceed the limit of 10000; those reads still succeed but are not
  // recorded.
  for (int i = 0; i < 20000; ++i) {
    std::string k = fmt::format("k{}", i);
    ASSERT_TRUE(db->get(ro, k).ok());
    ASSERT_TRUE(db->get(rw, k).ok());
  }
  EXPECT_EQ(raw(*db).mvcc()->transaction(ro.txn_id)->read_set.size(), 0u);
  EXPECT_EQ(raw(*db).mvcc()->transaction(rw.txn_id)->read_set.size(), 10000u);
}

TEST(Database, ShutdownOnceAndTheMarkers) {
  ScratchDir dir;
  auto db = open_db(dir.path());
  auto t = begin(*db);
  ASSERT_TRUE(db->put(t, "k", "v").ok());
  ASSERT_TRUE(db->commit(t).ok());
  ASSERT_TRUE(db->shutdown().ok());
  EXPECT_EQ(read_file(dir.path() / ".clean_shutdown"), "ok");
  // Removing the marker makes a second write detectable: if the next shutdown() did its work
  // again, the file would be back.
  std::filesystem::remove(dir.path() / ".clean_shutdown");
  ASSERT_TRUE(db->shutdown().ok());  // second call does nothing
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".clean_shutdown"));
  auto u = begin(*db);  // still serving
  EXPECT_EQ(**db->get(u, "k"), "v");
  ASSERT_TRUE(db->put(u, "k2", "w").ok());
  ASSERT_TRUE(db->commit(u).ok());
  EXPECT_TRUE(db->list_tables().empty());
  // Drops the last reference. The closing storage then writes its own marker, "clean" in place of
  // shutdown's "ok", and the lock file goes away.
  db.reset();
  EXPECT_EQ(read_file(dir.path() / ".clean_shutdown"), "clean");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".lock"));
  // Dropped without shutdown: the storage's marker comes last as well.
  db = open_db(dir.path());
  // Opening removes the marker, so a directory in use never looks cleanly closed.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".clean_shutdown"));
  // "k2" was committed after shutdown(), so this also shows that such late commits survive a
  // reopen.
  EXPECT_EQ(**db->get(begin(*db), "k2"), "w");
  db.reset();
  EXPECT_EQ(read_file(dir.path() / ".clean_shutdown"), "clean");
}

TEST(Database, OpenWiresConfigurationIntoStorageAndRegistry) {
  // The rows mix the settings so that one wired to the wrong place shows up: group commit is on
  // once with an ordered memtable and once with an arena, and each sync mode from 0 to 2 occurs.
  struct Case {
    uint8_t policy, sync_mode, group_commit;
    bool ordered;
  } cases[] = {{1, 2, 1, true}, {2, 0, 0, true}, {0, 1, 1, false}, {3, 1, 0, false}};
  for (const auto& c : cases) {
    ScratchDir dir;
    DatabaseConfig cfg;
    cfg.index_policy = c.policy;
    cfg.sync_mode = c.sync_mode;
    cfg.group_commit = c.group_commit;
    auto db = *Database::open_with_config(dir.path(), cfg);
    EXPECT_EQ(db->config(), cfg);
    EXPECT_EQ(raw(*db).memtable().is_ordered(), c.ordered);
    EXPECT_EQ(raw(*db).sync_policy(), c.sync_mode);
    EXPECT_EQ(raw(*db).group_commit() != nullptr, c.group_commit != 0);
    // Table "t" was never configured, so the registry answers with defaults, in which only the
    // index policy comes from the database configuration.
    EXPECT_EQ(db->index_registry().get_config("t"),
              (TableIndexConfig{"t", 4, 16777216, true, c.policy}));
    EXPECT_FALSE(db->concurrent());
  }
}

}  // namespace
}  // namespace lirndb_storage

// Databases opened by several processes at once: the shared log keeps every
// process's commits, a transaction sees the commits other processes made
// before it began and a commit is refused when another process overwrote
// what it read or wrote, the writer slot survives a holder that died inside
// it (or an id no process has), the shared commit counter triggers the gc,
// and exclusive opens are kept out, whatever happens to .lock.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/process_coordination.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/concurrent_mvcc_peer.h"
#include "storage/support/durable_storage_peer.h"
#include "storage/support/multi_process.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using lirndb_test::commit_keys;
using lirndb_test::log_reads_to_end;
using lirndb_test::mp_key;
using lirndb_test::ScratchDir;
using lirndb_test::Step;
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

std::optional<std::string> get_in(Database& db, TxnHandle t, const std::string& key) {
  auto v = db.get(t, key);
  return v.ok() ? *v : std::nullopt;
}

// Commits key -> value in a transaction of its own.
bool commit_one(Database& db, const std::string& key, const std::string& value) {
  auto t = begin_txn(db);
  return db.put(t, key, value).ok() && db.commit(t).ok();
}

// A child that opens the directory, signals `opened`, waits for `release`
// and exits with what `then` returns on its open database (0 without one).
pid_t fork_holder(const std::filesystem::path& dir, Step& opened, Step& release,
                  const std::function<int(Database&)>& then = {}) {
  pid_t child = ::fork();
  if (child != 0) return child;
  auto own = Database::open_concurrent(dir);
  if (!own.ok()) ::_exit(10);
  opened.done();
  if (!release.wait()) ::_exit(11);
  ::_exit(then ? then(**own) : 0);
}

// A child that puts `values` keys "big/<i>" -> `big` in one transaction,
// signals `committing` and commits: exit 0 when the commit succeeded.
pid_t fork_long_committer(const std::filesystem::path& dir, int values, const std::string& big,
                          Step& committing) {
  pid_t child = ::fork();
  if (child != 0) return child;
  auto own = Database::open_concurrent(dir);
  if (!own.ok()) ::_exit(10);
  auto t = begin_txn(**own);
  for (int i = 0; i < values; ++i) {
    if (!(*own)->put(t, "big/" + std::to_string(i), big).ok()) ::_exit(11);
  }
  committing.done();
  ::_exit((*own)->commit(t).ok() ? 0 : 1);
}

// A step ends when its other side is gone: a wait on a child that exited
// without signalling it returns false at once (the test fails naming the
// step instead of sitting in the read until its timeout), and a signal to a
// child that is gone returns false instead of killing the test (SIGPIPE).
TEST(MultiProcess, AStepEndsWhenTheOtherSideIsGone) {
  ::alarm(60);  // should a wait below never return
  Step never_done, never_waited;
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(wait_child(child), 0);
  EXPECT_FALSE(never_done.wait());
  EXPECT_FALSE(never_waited.done());
  ::alarm(0);
}

// Two transactions, one in each process, both read `reads` before either
// writes; the parent's writes commit first, then the child's. The child's
// commit must be refused, writing nothing to the log, and the parent's
// writes stay.
struct RaceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> initial;
  std::vector<std::string> reads;
  std::vector<std::pair<std::string, std::string>> parent_writes;
  std::vector<std::pair<std::string, std::string>> child_writes;
};

TEST(MultiProcess, AReadOrWrittenKeyOverwrittenByAnotherProcessRefusesTheCommit) {
  const RaceCase cases[] = {
      {"lost update", {{"c", "0"}}, {"c"}, {{"c", "1"}}, {{"c", "1"}}},
      {"write skew", {{"x", "1"}, {"y", "1"}}, {"x", "y"}, {{"x", "0"}}, {{"y", "0"}}},
      {"blind overwrite of a written key", {{"k", "0"}}, {}, {{"k", "parent"}}, {{"k", "child"}}},
  };
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto db = open_mp(dir.path());
    ASSERT_TRUE(db);
    for (const auto& [k, v] : c.initial) ASSERT_TRUE(commit_one(*db, k, v));
    Step child_read, parent_committed;
    pid_t child = ::fork();
    if (child == 0) {
      auto own = Database::open_concurrent(dir.path());
      if (!own.ok()) ::_exit(10);
      auto t = begin_txn(**own);
      for (const std::string& k : c.reads) {
        if (get_in(**own, t, k) == std::nullopt) ::_exit(11);
      }
      child_read.done();
      if (!parent_committed.wait()) ::_exit(12);
      for (const auto& [k, v] : c.child_writes) {
        if (!(*own)->put(t, k, v).ok()) ::_exit(13);
      }
      const auto log_size = std::filesystem::file_size(dir / "wal.log");
      auto committed = (*own)->commit(t);
      if (committed.ok()) ::_exit(1);
      if (committed.error().kind() != lirndb_core::LirnDBError::Kind::Validation) ::_exit(14);
      if (std::filesystem::file_size(dir / "wal.log") != log_size) ::_exit(15);  // wrote nothing
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(child_read.wait());
    auto t = begin_txn(*db);
    for (const std::string& k : c.reads) ASSERT_TRUE(get_in(*db, t, k).has_value());
    for (const auto& [k, v] : c.parent_writes) ASSERT_TRUE(db->put(t, k, v).ok());
    ASSERT_TRUE(db->commit(t).ok());
    parent_committed.done();
    EXPECT_EQ(wait_child(child), 0) << "1: the second commit succeeded";
    db.reset();
    auto again = open_mp(dir.path());
    ASSERT_TRUE(again);
    auto r = begin_txn(*again);
    for (const auto& [k, v] : c.parent_writes) EXPECT_EQ(get_in(*again, r, k), v) << k;
  }
}

// A transaction sees what another process committed before it began, in
// every mode that reads; one begun earlier keeps its snapshot.
TEST(MultiProcess, ATransactionBegunAfterAnotherProcessCommitsReadsIt) {
  ScratchDir dir;
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  auto before = begin_txn(*db);
  EXPECT_EQ(get_in(*db, before, "k"), std::nullopt);
  for (const char* value : {"1", "2"}) {
    SCOPED_TRACE(value);
    pid_t child = ::fork();
    if (child == 0) {
      auto own = Database::open_concurrent(dir.path());
      ::_exit(own.ok() && commit_one(**own, "k", value) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(wait_child(child), 0);
    for (uint8_t mode : {kModeReadWrite, kModeReadOnly}) {
      auto id = db->begin(mode);
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(get_in(*db, TxnHandle{*id, *id}, "k"), value) << "mode " << int{mode};
      ASSERT_TRUE(db->commit(TxnHandle{*id, *id}).ok());
    }
  }
  EXPECT_EQ(get_in(*db, before, "k"), std::nullopt) << "an older snapshot stays as it was";
  // A deletion of another process is seen as one.
  pid_t deleter = ::fork();
  if (deleter == 0) {
    auto own = Database::open_concurrent(dir.path());
    if (!own.ok()) ::_exit(1);
    auto t = begin_txn(**own);
    ::_exit((*own)->delete_key(t, "k").ok() && (*own)->commit(t).ok() ? 0 : 2);
  }
  ASSERT_GT(deleter, 0);
  ASSERT_EQ(wait_child(deleter), 0);
  EXPECT_EQ(get_in(*db, begin_txn(*db), "k"), std::nullopt);
  // What this process then writes over it is kept, in this process and
  // after a reopen.
  ASSERT_TRUE(commit_one(*db, "k", "3"));
  auto r = begin_txn(*db);
  EXPECT_EQ(get_in(*db, r, "k"), "3");
  db.reset();
  auto again = open_mp(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(get_in(*again, begin_txn(*again), "k"), "3");
}

// Four processes increment one counter, retrying refused commits: no
// increment is lost and no value is acknowledged twice.
TEST(MultiProcess, FourProcessesIncrementingOneCounterLoseNoIncrement) {
  constexpr int kProcs = 4;
  constexpr int kIncrements = 40;
  ScratchDir dir;
  {
    auto db = open_mp(dir.path());
    ASSERT_TRUE(db && commit_one(*db, "counter", "0"));
  }
  std::vector<pid_t> kids;
  std::vector<std::filesystem::path> logs;
  for (int w = 0; w < kProcs; ++w) {
    logs.push_back(dir.path() / ("acknowledged-" + std::to_string(w)));
    pid_t pid = ::fork();
    if (pid == 0) {
      auto own = Database::open_concurrent(dir.path());
      if (!own.ok()) ::_exit(10);
      std::ofstream acknowledged(logs.back());
      for (int done = 0, attempts = 0; done < kIncrements; ++attempts) {
        if (attempts > 100 * kIncrements) ::_exit(11);
        auto t = begin_txn(**own);
        auto v = get_in(**own, t, "counter");
        if (!v) ::_exit(12);
        const std::string next = std::to_string(std::stoi(*v) + 1);
        if (!(*own)->put(t, "counter", next).ok()) {
          (void)raw(**own).storage().abort(t.txn_id);
          continue;
        }
        if ((*own)->commit(t).ok()) {
          acknowledged << next << "\n";
          ++done;
        }
      }
      acknowledged.close();
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  std::set<int> values;
  for (const auto& log : logs) {
    std::ifstream in(log);
    for (int v; in >> v;) EXPECT_TRUE(values.insert(v).second) << v << " acknowledged twice";
  }
  EXPECT_EQ(values.size(), static_cast<size_t>(kProcs * kIncrements));
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(get_in(*db, begin_txn(*db), "counter"), std::to_string(kProcs * kIncrements));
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
    if (!own.ok() || !raw_mvcc(**own).mvcc().acquire_writer(std::chrono::seconds(5)).ok()) {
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
  EXPECT_EQ(raw_mvcc(*db).header().writer.load(), static_cast<uint32_t>(holder));
  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
  EXPECT_FALSE(log_reads_to_end(dir / "wal.log"));

  auto after = begin_txn(*db);
  ASSERT_TRUE(db->put(after, "after", "2").ok());
  ASSERT_TRUE(db->commit(after).ok());
  EXPECT_EQ(raw_mvcc(*db).header().writer.load(), 0u);
  EXPECT_TRUE(log_reads_to_end(dir / "wal.log"));
  db.reset();

  db = open_mp(dir.path());
  ASSERT_TRUE(db);
  auto r = begin_txn(*db);
  EXPECT_EQ(**db->get(r, "before"), "1");
  EXPECT_EQ(**db->get(r, "after"), "2");
}

// A commit that cannot take the writer slot fails, and it ends its
// transaction as every failed commit does: nothing of it stays to hold its
// keys, so the next transaction writes them as soon as the slot is free.
// Here the slot names a dead writer whose takeover fails at once (the log
// has a second name, made while the directory is held); the 5 s timeout of
// a live holder takes the same road (the slow stop-and-continue stress).
TEST(MultiProcess, ACommitRefusedTheWriterSlotEndsItsTransaction) {
  ScratchDir dir;
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  auto refused = begin_txn(*db);
  ASSERT_TRUE(db->put(refused, "k", "refused").ok());

  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(wait_child(gone), 0);
  std::atomic<uint32_t>& slot = raw_mvcc(*db).header().writer;
  slot.store(static_cast<uint32_t>(gone));
  const std::filesystem::path second_name = dir / "second-name";
  ASSERT_EQ(::link((dir / "wal.log").c_str(), second_name.c_str()), 0);
  EXPECT_FALSE(db->commit(refused).ok()) << "the takeover cannot cut through a second name";
  EXPECT_EQ(slot.load(), static_cast<uint32_t>(gone)) << "left for the next taker";
  EXPECT_EQ(db->stats().active_transactions, 0u) << "the refused transaction is still open";

  ASSERT_TRUE(std::filesystem::remove(second_name));
  EXPECT_FALSE(db->put(refused, "k2", "v").ok()) << "the refused transaction goes on";
  auto next = begin_txn(*db);
  EXPECT_EQ(get_in(*db, next, "k"), std::nullopt);
  ASSERT_TRUE(db->put(next, "k", "next").ok()) << "its key is held by the refused transaction";
  ASSERT_TRUE(db->commit(next).ok());
  pid_t reader = ::fork();
  if (reader == 0) {
    auto own = Database::open_concurrent(dir.path());
    if (!own.ok()) ::_exit(10);
    auto r = begin_txn(**own);
    ::_exit(get_in(**own, r, "k") == "next" && get_in(**own, r, "k2") == std::nullopt ? 0 : 11);
  }
  ASSERT_GT(reader, 0);
  EXPECT_EQ(wait_child(reader), 0);
}

// The locks are the directory's: removing .lock, or replacing it by a
// symlink, while a process is inside a long commit lets no other opener
// take the writer slot from it or cut its records, and an exclusive open
// waits for it. Every acknowledged commit is there after a reopen.
TEST(MultiProcess, LockFileRemovedOrReplacedDuringALongCommitLeavesItWhole) {
  constexpr int kValues = 32;
  const std::string big(4 << 20, 'v');
  struct Case {
    const char* name;
    bool symlink;
    bool exclusive_opener;
  };
  const Case cases[] = {
      {"removed, multi-process opener", false, false},
      {"replaced by a symlink, multi-process opener", true, false},
      {"removed, exclusive opener", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir outside;
    Step committing;
    pid_t writer = fork_long_committer(dir.path(), kValues, big, committing);
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(committing.wait());
    std::error_code ec;
    std::filesystem::remove(dir / ".lock", ec);
    if (c.symlink) std::filesystem::create_symlink(outside / "elsewhere", dir / ".lock");
    // Other openers come and commit while the long commit runs.
    pid_t other = ::fork();
    if (other == 0) {
      for (int round = 0;; ++round) {
        if (c.exclusive_opener) {
          auto own = Database::open_with_config(dir.path(), DatabaseConfig{});
          if (own.ok()) ::_exit(commit_one(**own, "other/x", "1") ? 0 : 2);
          continue;  // waited its 5 s: the writer still holds the directory
        }
        auto own = Database::open_concurrent(dir.path());
        if (!own.ok()) ::_exit(3);
        // A put or commit waits 5 s for the writer slot, then gives up: on a
        // loaded machine the long commit may hold it longer, which is the
        // behaviour under test, not a fault; any other failure is.
        for (int tries = 1;; ++tries) {
          auto t = begin_txn(**own);
          lirndb_core::Status s = (*own)->put(t, "other/" + std::to_string(round), "1");
          if (s.ok()) {
            auto committed = (*own)->commit(t);
            if (committed.ok()) break;
            s = lirndb_core::Status(std::move(committed).error());
          } else {
            (void)raw(**own).storage().abort(t.txn_id);
          }
          if (s.error().kind() != lirndb_core::LirnDBError::Kind::Lock) ::_exit(4);
          if (tries == 12) ::_exit(5);
        }
        if (::kill(writer, 0) != 0 || round >= 200) ::_exit(0);
      }
    }
    ASSERT_GT(other, 0);
    EXPECT_EQ(wait_child(writer), 0) << "the long commit failed";
    EXPECT_EQ(wait_child(other), 0) << "3: no open, 4: a failure, 5: the slot never came";
    EXPECT_TRUE(log_reads_to_end(dir / "wal.log"));
    auto db = open_mp(dir.path());
    ASSERT_TRUE(db);
    auto r = begin_txn(*db);
    for (int i = 0; i < kValues; ++i) {
      auto v = get_in(*db, r, "big/" + std::to_string(i));
      ASSERT_TRUE(v.has_value()) << "big/" << i << " of the acknowledged commit is gone";
      EXPECT_EQ(v->size(), big.size());
    }
    EXPECT_FALSE(std::filesystem::exists(outside / "elsewhere"));
  }
}

// A writer slot holding an id that no process can have (only damage puts
// it there) is taken over like a dead writer's, also while another process
// holds the directory: neither a new opener nor the holder's own writes
// wait it out.
TEST(MultiProcess, AWriterIdAbovePidMaxIsTakenOverWhileAnotherProcessHoldsTheDirectory) {
  uint64_t pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 0u);
  for (uint32_t damaged : {static_cast<uint32_t>(pid_max + 1), 0xFFFFFFFFu}) {
    SCOPED_TRACE(damaged);
    ScratchDir dir;
    auto db = open_mp(dir.path());
    ASSERT_TRUE(db);
    Step holding, release;
    pid_t holder = fork_holder(dir.path(), holding, release);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(holding.wait());
    raw_mvcc(*db).header().writer.store(damaged);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t opener = ::fork();
    if (opener == 0) {
      auto own = Database::open_concurrent(dir.path());
      ::_exit(own.ok() && commit_one(**own, "from-opener", "1") ? 0 : 1);
    }
    ASSERT_GT(opener, 0);
    EXPECT_EQ(wait_child(opener), 0);
    raw_mvcc(*db).header().writer.store(damaged);
    EXPECT_TRUE(commit_one(*db, "from-holder", "2"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    release.done();
    EXPECT_EQ(wait_child(holder), 0);
    auto r = begin_txn(*db);
    EXPECT_EQ(get_in(*db, r, "from-opener"), "1");
    EXPECT_EQ(get_in(*db, r, "from-holder"), "2");
  }
}

// Anonymous resident memory of this process, in bytes (0 if unreadable).
uint64_t anonymous_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string field;
  uint64_t kib = 0;
  while (status >> field) {
    if (field == "RssAnon:") {
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// A commit refused inside this process after its records were handed to the
// shared log (a dangerous structure with a transaction of the same process)
// ends them with an abort record, written at once, so a process following
// the log lets them go: the child's memory does not keep the refused 80 MiB.
TEST(MultiProcess, ACommitRefusedAfterItsRecordsAreInTheLogIsEndedForTheOtherProcesses) {
  constexpr size_t kValue = 40u << 20;  // above malloc's largest mmap threshold: freed at once
  ScratchDir dir;
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(commit_one(*db, "k", "0") && commit_one(*db, "j", "0"));
  Step opened, refused;
  pid_t child = ::fork();
  if (child == 0) {
    auto own = Database::open_concurrent(dir.path());
    if (!own.ok()) ::_exit(10);
    opened.done();
    if (!refused.wait()) ::_exit(11);
    const uint64_t before = anonymous_resident_bytes();
    auto t = begin_txn(**own);  // takes in the refused transaction's records
    if (get_in(**own, t, "j") != "0" || get_in(**own, t, "after") != "1") ::_exit(12);
    const uint64_t after = anonymous_resident_bytes();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)before;
    (void)after;  // the sanitizers' allocators keep freed memory
#else
    if (after > before + kValue / 2) ::_exit(1);
#endif
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(opened.wait());
  // t1 reads k, t2 reads j and overwrites k, then t1 overwrites j: t1 is
  // refused at its commit, after its records went to the log.
  auto t1 = begin_txn(*db);
  ASSERT_EQ(get_in(*db, t1, "k"), "0");
  auto t2 = begin_txn(*db);
  ASSERT_EQ(get_in(*db, t2, "j"), "0");
  ASSERT_TRUE(db->put(t2, "k", "2").ok());
  ASSERT_TRUE(db->commit(t2).ok());
  ASSERT_TRUE(db->put(t1, "j", "1").ok());
  const std::string big(kValue, 'v');
  ASSERT_TRUE(db->put(t1, "big1", big).ok());
  ASSERT_TRUE(db->put(t1, "big2", big).ok());
  const auto log_size = std::filesystem::file_size(dir.path() / "wal.log");
  auto c = db->commit(t1);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), lirndb_core::LirnDBError::Kind::Validation);
  // The file holds t1's abort as its last record already: no later write
  // of this process is needed to let the others drop t1.
  auto reader = WalReader::open_file(dir.path() / "wal.log");
  ASSERT_TRUE(reader.ok());
  TxnWalEntry e;
  uint8_t last_type = 0;
  while (TxnWalEntry::decode(**reader, &e).ok()) {
    if (e.txn_id == t1.txn_id) last_type = e.record_type;
  }
  EXPECT_EQ(last_type, static_cast<uint8_t>(lirndb_core::WalRecordType::TxnAbort));
  // A later commit of this process: whatever of t1 its writer still held
  // is in the file behind it.
  ASSERT_TRUE(commit_one(*db, "after", "1"));
  EXPECT_GT(std::filesystem::file_size(dir.path() / "wal.log"), log_size + 2 * kValue)
      << "t1's records are in the log";
  refused.done();
  EXPECT_EQ(wait_child(child), 0) << "1: the other process holds the refused records";
}

// What a turn of this process appends is its own: the follower skips it, so
// a commit of this process is never taken in again as another process's,
// where it would refuse a transaction of this process that read its key
// before (one this process's own rules let commit, ordered before it).
TEST(MultiProcess, AProcessNeverTakesItsOwnCommitsForThoseOfAnotherProcess) {
  ScratchDir dir;
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(commit_one(*db, "k", "0"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto reader = begin_txn(*db);
    ASSERT_TRUE(get_in(*db, reader, "k").has_value());
    ASSERT_TRUE(commit_one(*db, "k", std::to_string(round + 1)));
    ASSERT_TRUE(db->put(reader, "j" + std::to_string(round), "x").ok());
    EXPECT_TRUE(db->commit(reader).ok()) << "refused over its own process's commit";
  }
  auto r = begin_txn(*db);
  EXPECT_EQ(get_in(*db, r, "k"), "3");
  EXPECT_EQ(get_in(*db, r, "j2"), "x");
}

TEST(MultiProcess, TheThousandAndFirstCountedCommitRunsTheGc) {
  ScratchDir dir;
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  ConcurrentMvccPeer mvcc = raw_mvcc(*db);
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
  EXPECT_EQ(&raw_mvcc(*a).mvcc(), &raw_mvcc(*b).mvcc()) << "one holder count per process";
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

// An open does not wait behind a live process's commit, however long it
// holds the writer slot (here a writer stopped inside it): the slot of a
// live process is no dead writer's, and there is no tail to cut.
TEST(MultiProcess, AnOpenSucceedsWhileALiveProcessHoldsTheSlotInALongCommit) {
  constexpr int kValues = 16;
  const std::string big(4 << 20, 'v');
  ScratchDir dir;
  auto db = open_mp(dir.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(commit_one(*db, "before", "1"));
  Step committing;
  pid_t writer = fork_long_committer(dir.path(), kValues, big, committing);
  ASSERT_GT(writer, 0);
  ASSERT_TRUE(committing.wait());
  // Inside its commit only the commit holds the slot: stop it there.
  std::atomic<uint32_t>& slot = raw_mvcc(*db).header().writer;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slot.load() != static_cast<uint32_t>(writer) &&
         std::chrono::steady_clock::now() < give_up) {
  }
  ASSERT_EQ(::kill(writer, SIGSTOP), 0);
  ASSERT_EQ(slot.load(), static_cast<uint32_t>(writer)) << "the commit was over before it stopped";

  // The slot stays held until the writer goes on: an open that waited for
  // it would fail after its 5 s.
  pid_t opener = ::fork();
  if (opener == 0) {
    auto own = Database::open_concurrent(dir.path());
    if (!own.ok()) ::_exit(20);
    auto r = begin_txn(**own);
    ::_exit(get_in(**own, r, "before") == "1" ? 0 : 21);
  }
  ASSERT_GT(opener, 0);
  EXPECT_EQ(wait_child(opener), 0);
  ASSERT_EQ(::kill(writer, SIGCONT), 0);
  EXPECT_EQ(wait_child(writer), 0) << "the long commit failed";
  auto r = begin_txn(*db);
  for (int i = 0; i < kValues; ++i) {
    auto v = get_in(*db, r, "big/" + std::to_string(i));
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(v->size(), big.size());
  }
}

// A checkpoint counts the records before it in the log as this process has
// read it, other processes' records included: one process's count is what
// a fresh process counts one record later (after the first checkpoint).
TEST(MultiProcess, ACheckpointCountsTheOtherProcessesRecords) {
  ScratchDir dir;
  auto a = open_mp(dir.path());
  ASSERT_TRUE(a);
  Step opened, written;
  pid_t other = fork_holder(dir.path(), opened, written, [](Database& own) {
    auto seq = own.checkpoint();
    return seq.ok() ? static_cast<int>(*seq) : 255;
  });
  ASSERT_GT(other, 0);
  ASSERT_TRUE(opened.wait());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(commit_one(*a, "k" + std::to_string(i), "v"));
  written.done();
  const int counted = wait_child(other);
  a.reset();
  auto fresh = open_mp(dir.path());
  ASSERT_TRUE(fresh);
  auto seq = fresh->checkpoint();
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 31u) << "ten commits of three records, then the other's checkpoint";
  EXPECT_EQ(counted, 30) << "the other process's checkpoint";
}

// A hard link at wal.log or .mvcc_metadata is never written through. A
// copy made with links leaves the directory's files with a second name
// outside: an open alone with the directory gives each a file of its own
// and goes on. A link to an outside file planted at the name while another
// process holds the directory refuses a multi-process open, which writes
// nothing (the holder keeps the file it has open).
TEST(MultiProcess, AHardLinkAtTheLogOrTheMetadataLeavesTheOutsideFileUnchanged) {
  struct Case {
    const char* name;
    const char* file;
    bool exclusive;     // the open under test is an exclusive one
    bool other_holder;  // another process holds the directory meanwhile
  };
  const Case cases[] = {
      {"log, exclusive open", "wal.log", true, false},
      {"log, multi-process open alone", "wal.log", false, false},
      {"log planted beside another process", "wal.log", false, true},
      {"metadata, exclusive open", ".mvcc_metadata", true, false},
      {"metadata, multi-process open alone", ".mvcc_metadata", false, false},
      {"metadata planted beside another process", ".mvcc_metadata", false, true},
  };
  auto bytes_of = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir outside;
    {
      auto db = open_mp(dir.path());
      ASSERT_TRUE(db);
      ASSERT_TRUE(commit_one(*db, "before", "1"));
    }
    const std::filesystem::path other_name = outside / "file";
    Step holding, release;
    pid_t holder = -1;
    if (c.other_holder) {
      holder = fork_holder(dir.path(), holding, release);
      ASSERT_GT(holder, 0);
      ASSERT_TRUE(holding.wait());
      std::ofstream(other_name) << "an outside file, neither a log nor coordination state";
      const std::filesystem::path planted = dir / "planted";
      ASSERT_EQ(::link(other_name.c_str(), planted.c_str()), 0);
      ASSERT_EQ(::rename(planted.c_str(), (dir / c.file).c_str()), 0);
    } else {
      ASSERT_EQ(::link((dir / c.file).c_str(), other_name.c_str()), 0);
    }
    const std::string kept = bytes_of(other_name);
    if (c.exclusive) {
      auto db = Database::open_with_config(dir.path(), DatabaseConfig{});
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      EXPECT_TRUE(commit_one(**db, "after", "2"));
    } else {
      auto db = Database::open_concurrent(dir.path());
      if (c.other_holder) {
        EXPECT_FALSE(db.ok()) << "opened beside another process";
      } else {
        ASSERT_TRUE(db.ok()) << db.error().to_string();
        EXPECT_TRUE(commit_one(**db, "after", "2"));
      }
    }
    if (c.other_holder) {
      release.done();
      EXPECT_EQ(wait_child(holder), 0);
    } else {
      auto db = open_mp(dir.path());
      ASSERT_TRUE(db);
      auto r = begin_txn(*db);
      EXPECT_EQ(get_in(*db, r, "before"), "1");
      EXPECT_EQ(get_in(*db, r, "after"), "2");
      EXPECT_TRUE(commit_one(*db, "later", "3"));
      db.reset();
      EXPECT_EQ(std::filesystem::hard_link_count(dir / c.file), 1u);
    }
    EXPECT_TRUE(bytes_of(other_name) == kept) << "the outside file was written";
  }
}

}  // namespace
}  // namespace lirndb_storage

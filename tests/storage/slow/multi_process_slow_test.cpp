// Multi-process cases that wait out the 5 s timeouts, or kill writers many
// times over.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/log_follower.h"
#include "lirndb-storage/src/process_coordination.h"
#include "lirndb-storage/src/txn_mode.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/concurrent_mvcc_peer.h"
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
using lirndb_test::Step;
using lirndb_test::wait_child;

TxnHandle begin(Database& db) {
  uint64_t id = *raw(db).storage().begin_with_mode(2);
  return TxnHandle{id, id};
}

// A child that opens the directory, ends one transaction (its log read to
// the end), signals `ready` and, once `go` comes, runs `then` on its open
// database and exits with what it returns.
pid_t fork_open_reader(const std::filesystem::path& dir, Step& ready, Step& go,
                       const std::function<int(Database&)>& then) {
  pid_t child = ::fork();
  if (child != 0) return child;
  auto own = Database::open_concurrent(dir);
  if (!own.ok()) ::_exit(10);
  auto t = begin(**own);
  if (!(*own)->commit(t).ok()) ::_exit(11);
  ready.done();
  if (!go.wait()) ::_exit(12);
  ::_exit(then(**own));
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
  ConcurrentMvccPeer mvcc = raw_mvcc(*db);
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

// A writer SIGKILLed inside its commit, its data records in the log and no
// commit record: a process that stayed open lets them go at its next
// begin, a fresh opener (which takes the writer slot over and ends the
// dead writer's transaction with an abort record) keeps none of them, and a
// compaction after an exclusive open copies none. The control's writer
// aborts instead, leaving nothing in the log. The dead records are 192 MiB:
// a process that held them would be that much above the control, while
// sound the two differ by the allocator's noise (about 1 MB of 9). The bound,
// a quarter of the dead records above the control, leaves room both ways.
TEST(MultiProcessSlow, AWriterKilledInsideItsCommitLeavesNothingHeld) {
  constexpr int kValues = 48;
  const std::string big(4 << 20, 'v');
  const uint64_t dead_bytes = uint64_t{kValues} * big.size();
  uint64_t rss[2][2] = {};  // [killed][stayed open, fresh opener]
  for (int killed = 0; killed < 2; ++killed) {
    SCOPED_TRACE(killed ? "killed" : "control");
    ScratchDir dir;
    {
      auto db = Database::open_concurrent(dir.path());
      ASSERT_TRUE(db.ok());
      ASSERT_EQ(commit_keys(**db, 0, 1, 4), 0);
    }
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    Step reader_ready, measure, leave;
    pid_t reader = fork_open_reader(dir.path(), reader_ready, measure, [&](Database& own) {
      auto r = begin(own);
      if (!own.get(r, mp_key(0, 0, 0)).ok()) return 13;
      lirndb_test::send_value(report[1], lirndb_test::resident_bytes());
      // Open still while the fresh opener comes, which then takes the slot
      // over rather than finding the directory unused.
      (void)leave.wait();
      return 0;
    });
    ASSERT_GT(reader, 0);
    ASSERT_TRUE(reader_ready.wait());

    Step written;
    pid_t writer = ::fork();
    if (writer == 0) {
      auto own = Database::open_concurrent(dir.path());
      if (!own.ok()) ::_exit(20);
      Database& db = **own;
      if (killed) {
        // Inside the slot, as a commit is: every data record in the file,
        // the commit record never.
        if (!raw_mvcc(db)
                 .mvcc()
                 .acquire_writer(std::chrono::seconds(5), DurableStoragePeer::writer_turn(db))
                 .ok()) {
          ::_exit(21);
        }
        TxnWalBuffer records(raw(db).wal()->fetch_next_txn_id());
        records.append_begin();
        for (int i = 0; i < kValues; ++i) {
          if (!records.append("big/" + std::to_string(i), big).ok()) ::_exit(22);
        }
        if (!raw(db).wal()->append_buffer(records).ok() || !raw(db).wal()->flush().ok()) {
          ::_exit(23);
        }
        lirndb_test::send_value(report[1], records.txn_id());
      } else {
        auto t = begin(db);
        for (int i = 0; i < kValues; ++i) {
          if (!db.put(t, "big/" + std::to_string(i), big).ok()) ::_exit(24);
        }
        if (!db.abort(t).ok()) ::_exit(25);
        lirndb_test::send_value(report[1], 0);
      }
      written.done();
      for (;;) ::pause();
    }
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(written.wait());
    uint64_t dead_txn = 0;
    ASSERT_TRUE(lirndb_test::receive_value(report[0], &dead_txn));
    ::kill(writer, SIGKILL);
    EXPECT_EQ(wait_child(writer), 128 + SIGKILL);

    measure.done();
    ASSERT_TRUE(lirndb_test::receive_value(report[0], &rss[killed][0]));
    pid_t opener = ::fork();
    if (opener == 0) {
      auto own = Database::open_concurrent(dir.path());
      if (!own.ok()) ::_exit(30);
      auto r = begin(**own);
      auto v = (*own)->get(r, "big/0");
      if (!v.ok() || v->has_value()) ::_exit(31);
      lirndb_test::send_value(report[1], lirndb_test::resident_bytes());
      ::_exit(0);
    }
    ASSERT_GT(opener, 0);
    ASSERT_TRUE(lirndb_test::receive_value(report[0], &rss[killed][1]));
    EXPECT_EQ(wait_child(opener), 0);
    leave.done();
    EXPECT_EQ(wait_child(reader), 0);
    ::close(report[0]);
    ::close(report[1]);
    if (killed) {
      EXPECT_EQ(lirndb_test::log_transactions(dir / "wal.log").aborted.count(dead_txn), 1u)
          << "the opener that took the slot over ends the dead writer's transaction";
    }

    // Exclusively open, the log compacted keeps no record of it.
    {
      auto db = Database::open_with_config(dir.path(), DatabaseConfig{});
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->compact().ok());
    }
    EXPECT_LT(std::filesystem::file_size(dir / "wal.log"), 4096u);
    if (killed) {
      EXPECT_EQ(lirndb_test::log_transactions(dir / "wal.log").ids.count(dead_txn), 0u);
    }
  }
  // The figures, for runs that compare them (--gtest_output=xml).
  RecordProperty("stayed_open_control", std::to_string(rss[0][0]));
  RecordProperty("stayed_open_killed", std::to_string(rss[1][0]));
  RecordProperty("fresh_opener_control", std::to_string(rss[0][1]));
  RecordProperty("fresh_opener_killed", std::to_string(rss[1][1]));
  for (int who = 0; who < 2; ++who) {
    SCOPED_TRACE(who == 0 ? "the process that stayed open" : "a fresh opener");
    EXPECT_LE(rss[1][who], rss[0][who] + dead_bytes / 4)
        << "control " << rss[0][who] << " bytes, after the kill " << rss[1][who];
  }
}

// Another process overwrites one key 1,024 times with 1 MiB: the begin that
// catches up with all of it at once holds about one overwrite at a time,
// not every one (a fresh open of the same log needs about the live data).
// The catch-up frees the versions its installs replaced every
// kCatchUpReclaimBytes (8 MiB), so sound its peak grows by the value and at
// most one such step; left to the memtable, which frees them by itself only
// every 64 retired blocks, it grows by some 64 MiB more. The bound, the value
// and two steps, leaves room both ways.
TEST(MultiProcessSlow, CatchingUpWithOverwritesPeaksNearTheLiveData) {
  constexpr int kOverwrites = 1024;
  constexpr uint64_t kValue = 1 << 20;
  ScratchDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  Step ready, go;
  pid_t reader = fork_open_reader(dir.path(), ready, go, [&](Database& own) {
    const uint64_t before = lirndb_test::resident_bytes();
    lirndb_test::reset_peak_resident();
    auto r = begin(own);
    auto v = own.get(r, "hot");
    if (!v.ok() || !v->has_value() || (*v)->size() != kValue) return 13;
    const uint64_t peak = lirndb_test::peak_resident_bytes();
    lirndb_test::send_value(report[1], peak > before ? peak - before : 0);
    return 0;
  });
  ASSERT_GT(reader, 0);
  ASSERT_TRUE(ready.wait());
  pid_t writer = ::fork();
  if (writer == 0) {
    auto own = Database::open_concurrent(dir.path());
    if (!own.ok()) ::_exit(20);
    for (int i = 0; i < kOverwrites; ++i) {
      auto t = begin(**own);
      if (!(*own)->put(t, "hot", std::string(kValue, static_cast<char>('a' + i % 26))).ok() ||
          !(*own)->commit(t).ok()) {
        ::_exit(21);
      }
      if (i % 64 == 63) (void)(*own)->gc();  // the writer's own old versions
    }
    ::_exit(0);
  }
  ASSERT_GT(writer, 0);
  ASSERT_EQ(wait_child(writer), 0);
  go.done();
  uint64_t grew = 0;
  ASSERT_TRUE(lirndb_test::receive_value(report[0], &grew));
  EXPECT_EQ(wait_child(reader), 0);
  ::close(report[0]);
  ::close(report[1]);
  RecordProperty("peak_growth", std::to_string(grew));  // for runs that compare it
  EXPECT_LE(grew, kValue + 2 * kCatchUpReclaimBytes)
      << "the begin's peak grew by " << grew << " bytes";
}

// What the children of the stop-and-continue stress tell the test, in a
// mapping they share with it.
struct StopBoard {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> committing{0};  // 1 while the committer is inside commit
  std::atomic<uint64_t> commits{0};
  std::atomic<uint64_t> refused_commits{0};
  std::atomic<uint64_t> quick_failures{0};  // failed puts and commits that did not wait
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> read_anomalies{0};  // the committer's counter seen going back
};

// A writer inside a long transaction (16 puts of 256 KiB, 20 ms apart, then
// its commit) is stopped for longer than the 5 s writer-slot timeout and
// continued, round after round, while a committer commits one put at a
// time and a reader begins in a loop. Most rounds stop the writer while it
// holds the slot and the committer waits for it inside a commit, so that
// commit is refused. After every continue the committer commits again
// within seconds, none of its writes fails without waiting out the slot,
// the reader reads on while the writer is stopped and never sees the
// committer's counter go back, and a fresh open finds the last commit.
TEST(MultiProcessSlow, ACommitterCommitsAgainAfterEveryStopOfAWriterInALongTransaction) {
  constexpr int kRounds = 10;
  constexpr int kPuts = 16;
  const std::string big(256 << 10, 'w');
  ScratchDir dir;
  auto opened = Database::open_concurrent(dir.path());
  ASSERT_TRUE(opened.ok());
  auto db = std::move(opened).value();
  void* shared =
      ::mmap(nullptr, sizeof(StopBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  StopBoard& board = *new (shared) StopBoard();
  // Each child is killed and reaped should the test end early.
  auto child = [&](const std::function<int(Database&)>& body) {
    return std::make_unique<lirndb_test::ReportingChild>([&](lirndb_test::Pipe&) {
      auto own = Database::open_concurrent(dir.path());
      ::_exit(own.ok() ? body(**own) : 10);
    });
  };
  auto exit_status = [](lirndb_test::ReportingChild& c) {
    int status = 0;
    if (!c.wait(&status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  auto elapsed_ms = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
  };

  const auto writer_child = child([&](Database& own) {
    // A group of its own: stopped in the test's group, it would be hung up
    // should that group be orphaned (the test run from a shell gone since).
    (void)::setpgid(0, 0);
    for (int round = 0; !board.stop.load(); ++round) {
      auto t = begin(own);
      for (int i = 0; i < kPuts; ++i) {
        // A put refused while the committer holds the slot too long is no fault.
        (void)own.put(t, "big/" + std::to_string(i), big);
        std::this_thread::sleep_for(20ms);
      }
      (void)own.commit(t);
    }
    return 0;
  });
  const auto committer_child = child([&](Database& own) {
    for (uint64_t next = 1; !board.stop.load();) {
      auto t = begin(own);
      auto t0 = std::chrono::steady_clock::now();
      if (!own.put(t, "counter", std::to_string(next)).ok()) {
        if (elapsed_ms(t0) < 1000) board.quick_failures.fetch_add(1);
        (void)own.abort(t);
        continue;
      }
      std::this_thread::sleep_for(200us);  // the caller's own work
      board.committing.store(1);
      t0 = std::chrono::steady_clock::now();
      // A failed commit ends the transaction: nothing to abort after it.
      const bool committed = own.commit(t).ok();
      board.committing.store(0);
      if (committed) {
        board.commits.store(next++);
      } else {
        board.refused_commits.fetch_add(1);
        if (elapsed_ms(t0) < 1000) board.quick_failures.fetch_add(1);
      }
    }
    return 0;
  });
  const auto reader_child = child([&](Database& own) {
    uint64_t last = 0;
    while (!board.stop.load()) {
      auto t = raw(own).storage().begin_with_mode(kModeReadOnly);
      if (!t.ok()) return 20;
      auto v = own.get(TxnHandle{*t, *t}, "counter");
      (void)own.commit(TxnHandle{*t, *t});
      if (!v.ok()) return 21;
      const uint64_t seen = v->has_value() ? std::stoull(**v) : 0;
      if (seen < last) board.read_anomalies.fetch_add(1);
      last = seen;
      board.reads.fetch_add(1);
      std::this_thread::sleep_for(100us);
    }
    return 0;
  });
  ASSERT_TRUE(writer_child->started() && committer_child->started() && reader_child->started());
  const pid_t writer = writer_child->pid();

  std::mt19937 rng(72);
  std::uniform_int_distribution<int> stop_ms(5300, 6500);
  std::atomic<uint32_t>& slot = raw_mvcc(*db).header().writer;
  int aligned = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Stop the writer inside the slot, while the committer waits for it in a
    // commit if that comes within 3 s, else at its next turn (or anywhere).
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t w = static_cast<uint32_t>(writer);
    while (elapsed_ms(t0) < 3000 && !(slot.load() == w && board.committing.load() == 1)) {
      __builtin_ia32_pause();
    }
    while (elapsed_ms(t0) < 5000 && slot.load() != w) __builtin_ia32_pause();
    ASSERT_EQ(::kill(writer, SIGSTOP), 0);
    if (slot.load() == w && board.committing.load() == 1) ++aligned;
    const uint64_t reads_before = board.reads.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms(rng)));
    EXPECT_GT(board.reads.load(), reads_before) << "the reader waited for the stopped writer";
    const uint64_t commits_before = board.commits.load();
    ASSERT_EQ(::kill(writer, SIGCONT), 0);
    const auto resumed = std::chrono::steady_clock::now();
    while (board.commits.load() < commits_before + 3 && elapsed_ms(resumed) < 15000) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(board.commits.load(), commits_before + 3)
        << "the committer stays refused: " << board.quick_failures.load()
        << " failures without a wait";
  }
  board.stop.store(true);
  EXPECT_EQ(exit_status(*writer_child), 0);
  EXPECT_EQ(exit_status(*committer_child), 0);
  EXPECT_EQ(exit_status(*reader_child), 0);
  EXPECT_EQ(board.quick_failures.load(), 0u);
  EXPECT_EQ(board.read_anomalies.load(), 0u);
  std::printf(
      "%d rounds, %d stopped inside the slot while the committer waited in a commit; "
      "%llu commits, %llu refused, %llu reads\n",
      kRounds, aligned, static_cast<unsigned long long>(board.commits.load()),
      static_cast<unsigned long long>(board.refused_commits.load()),
      static_cast<unsigned long long>(board.reads.load()));
  EXPECT_GE(board.refused_commits.load(), 1u) << "no commit was refused: the schedule missed";

  db.reset();
  auto fresh = Database::open_concurrent(dir.path());
  ASSERT_TRUE(fresh.ok());
  auto r = begin(**fresh);
  auto last = (*fresh)->get(r, "counter");
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ(**last, std::to_string(board.commits.load()));
  EXPECT_TRUE(log_reads_to_end(dir / "wal.log"));
  ::munmap(shared, sizeof(StopBoard));
}

}  // namespace
}  // namespace lirndb_storage

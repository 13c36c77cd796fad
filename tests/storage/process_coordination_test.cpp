#include "lirndb-storage/src/process_coordination.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "storage/support/concurrent_mvcc_peer.h"

namespace lirndb_storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessCoordinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lirndb_mvcc_meta_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<uint8_t> file_bytes() {
    std::ifstream in(dir_ / kMvccMetadataFile, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
  }
  static uint64_t le(const std::vector<uint8_t>& b, size_t off, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[off + i]) << (8 * i);
    return v;
  }
  std::shared_ptr<ConcurrentMvcc> open_ok() {
    auto r = ConcurrentMvcc::open(dir_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  static pid_t dead_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }

  fs::path dir_;
};

TEST_F(ProcessCoordinationTest, FirstOpenWritesTheLayoutByteForByte) {
  uint64_t before_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  auto m = open_ok();
  ASSERT_TRUE(m);
  auto b = file_bytes();
  ASSERT_EQ(b.size(), 65600u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "LRNMV_CC");
  EXPECT_EQ(le(b, 8, 4), 1u);      // version
  EXPECT_EQ(le(b, 12, 4), 4096u);  // written, never read
  EXPECT_EQ(le(b, 16, 4), 1024u);  // slot count
  EXPECT_EQ(le(b, 24, 8), 1u);     // base epoch
  uint64_t stamp = le(b, 32, 8);
  EXPECT_EQ(stamp & 0xffff, 0u);
  EXPECT_GE(stamp >> 16, before_ms);
  EXPECT_LE(stamp >> 16, before_ms + 60'000);
  EXPECT_EQ(le(b, 40, 4), 0u);  // writer slot
  EXPECT_EQ(le(b, 48, 8), 0u);  // commit counter
  EXPECT_EQ(le(b, 56, 4), 0u);
  for (size_t i = 64; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "slot byte " << i;
  // The mapping is the file: a writer id shows at offset 40.
  ASSERT_TRUE(m->acquire_writer(1s).ok());
  EXPECT_EQ(le(file_bytes(), 40, 4), static_cast<uint32_t>(::getpid()));
  m->release_writer();
  EXPECT_EQ(le(file_bytes(), 40, 4), 0u);
}

TEST_F(ProcessCoordinationTest, ReopenKeepsTheHeader) {
  uint64_t created = 0;
  {
    auto m = open_ok();
    ASSERT_TRUE(m);
    created = raw(*m).header().created;
  }
  std::this_thread::sleep_for(5ms);
  auto m = open_ok();
  ASSERT_TRUE(m);
  EXPECT_EQ(raw(*m).header().created, created);
}

// The file holds no data of its own, only the state of the processes that
// hold the directory. While one of them (here a shared lock on the
// directory, as a multi-process open of another process holds it) is inside, a damaged
// header is refused and left as it is; once none is, the next open rebuilds
// the file.
TEST_F(ProcessCoordinationTest, DamagedFileIsRebuiltOnceNoProcessHoldsTheDirectory) {
  std::string random(kMvccMetadataSize, '\0');
  uint32_t x = 12345;
  for (char& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut to 3 bytes", "LRN"},
      {"random bytes", random},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto damage = [&] {
      std::ofstream(dir_ / kMvccMetadataFile, std::ios::binary | std::ios::trunc) << c.bytes;
    };
    damage();
    {
      const int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(other, 0);
      ASSERT_EQ(::flock(other, LOCK_SH), 0);
      auto r = ConcurrentMvcc::open(dir_);
      ::close(other);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "Corruption detected: Invalid MVCC metadata magic");
      auto b = file_bytes();
      ASSERT_EQ(b.size(), 65600u);
      if (c.bytes.size() < b.size()) {  // extended with zero bytes, not rewritten
        EXPECT_EQ(std::string(b.begin(), b.begin() + c.bytes.size()), c.bytes);
        EXPECT_EQ(std::count(b.begin() + c.bytes.size(), b.end(), 0),
                  static_cast<long>(b.size() - c.bytes.size()));
      } else {
        EXPECT_EQ(std::string(b.begin(), b.end()), c.bytes);
      }
    }
    damage();
    auto m = open_ok();
    ASSERT_TRUE(m);
    auto b = file_bytes();
    ASSERT_EQ(b.size(), 65600u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "LRNMV_CC");
    EXPECT_EQ(le(b, 8, 4), 1u);
    EXPECT_EQ(std::count(b.begin() + 64, b.end(), 0), 65536);
    EXPECT_TRUE(m->acquire_writer(1s).ok());
    m->release_writer();
    m.reset();
    EXPECT_TRUE(open_ok()) << "the rebuilt file is kept";
  }
}

// A well-formed header of another format version is not damage: it is
// refused and kept, holder or not.
TEST_F(ProcessCoordinationTest, OtherVersionIsRefusedNotRepaired) {
  ASSERT_TRUE(open_ok());
  {
    std::fstream f(dir_ / kMvccMetadataFile, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    const char two[4] = {2, 0, 0, 0};
    f.write(two, 4);
  }
  auto r = ConcurrentMvcc::open(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Corruption detected: Unsupported MVCC version: 2 (expected 1)");
  EXPECT_EQ(le(file_bytes(), 8, 4), 2u);
}

TEST_F(ProcessCoordinationTest, WriterSlotIsSharedByThisProcessAndCounted) {
  auto m = open_ok();
  ASSERT_TRUE(m);
  const uint32_t me = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(m->acquire_writer(1s).ok());
  ASSERT_TRUE(m->acquire_writer(1s).ok());  // re-entrant
  m->release_writer();
  EXPECT_EQ(raw(*m).header().writer.load(), me) << "another holder of this process is still inside";
  m->release_writer();
  EXPECT_EQ(raw(*m).header().writer.load(), 0u);

  // Two threads: the first release must not free the slot under the second.
  std::atomic<int> phase{0};
  std::thread t([&] {
    ASSERT_TRUE(m->acquire_writer(1s).ok());
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    m->release_writer();
  });
  while (phase.load() != 1) std::this_thread::yield();
  ASSERT_TRUE(m->acquire_writer(1s).ok());
  phase = 2;
  t.join();
  EXPECT_EQ(raw(*m).header().writer.load(), me);
  m->release_writer();
  EXPECT_EQ(raw(*m).header().writer.load(), 0u);
}

// The logs of one process take turns at the slot: the threads of one log
// share a turn, another log waits until it ends. A turn that appended moves
// the log-turns word (offset 44) before the slot is free, one that did not
// leaves it; the hooks run at the turn's edges only.
TEST_F(ProcessCoordinationTest, LogsTakeTurnsAndATurnThatAppendedMovesTheWord) {
  auto m = open_ok();
  ASSERT_TRUE(m);
  const uint64_t a = m->add_log(), b = m->add_log();
  ASSERT_NE(a, b);
  int takes = 0;
  bool appends = false;
  m->watch(a, {[&] {
                 ++takes;
                 return lirndb_core::OkStatus();
               },
               [&] { return appends; }});
  const uint32_t turns = raw(*m).log_signal().turns;
  ASSERT_TRUE(m->acquire_writer(1s, a).ok());
  ASSERT_TRUE(m->acquire_writer(1s, a).ok());  // joins the turn
  EXPECT_EQ(takes, 1);
  EXPECT_FALSE(m->acquire_writer(20ms, b).ok()) << "another log of this process got in";
  m->release_writer(a);
  m->release_writer(a);
  EXPECT_EQ(raw(*m).log_signal().turns, turns) << "nothing was appended";
  EXPECT_EQ(raw(*m).header().writer.load(), 0u);
  appends = true;
  ASSERT_TRUE(m->acquire_writer(1s, a).ok());
  m->release_writer(a);
  EXPECT_EQ(takes, 2);
  EXPECT_EQ(le(file_bytes(), 44, 4), turns + 1);
  ASSERT_TRUE(m->acquire_writer(1s, b).ok());  // free again for the other log
  m->release_writer(b);
  m->watch(a, {});
  ASSERT_TRUE(m->acquire_writer(1s, a).ok());
  m->release_writer(a);
  EXPECT_EQ(takes, 2) << "hooks removed";
}

// A takeover moves the log-turns word once its repair succeeded, though the
// turn that follows appends nothing: the repair's own records (the dead
// writer's aborts) are then read by every process that follows the log. A
// failed repair gives the dead id back and moves nothing.
TEST_F(ProcessCoordinationTest, ATakeoverMovesTheWordOnceItsRepairSucceeded) {
  auto m = open_ok();
  ASSERT_TRUE(m);
  const uint64_t log = m->add_log();
  m->watch(log, {[] { return lirndb_core::OkStatus(); }, [] { return false; }});
  for (bool repaired : {true, false}) {
    SCOPED_TRACE(repaired ? "repaired" : "repair failed");
    const uint32_t dead = static_cast<uint32_t>(dead_pid());
    uint32_t repaired_for = 0;
    m->repair_with(log, [&](uint32_t pid) -> lirndb_core::Status {
      repaired_for = pid;
      if (repaired) return lirndb_core::OkStatus();
      return lirndb_core::LirnDBError::Io("repair failed");
    });
    raw(*m).header().writer.store(dead);
    const uint32_t turns = raw(*m).log_signal().turns;
    EXPECT_EQ(m->acquire_writer(20ms, log).ok(), repaired);
    EXPECT_EQ(repaired_for, dead);
    if (repaired) m->release_writer(log);
    EXPECT_EQ(raw(*m).log_signal().turns, repaired ? turns + 1 : turns);
    EXPECT_EQ(raw(*m).header().writer.load(), repaired ? 0u : dead);
  }
  raw(*m).header().writer.store(0);
}

TEST_F(ProcessCoordinationTest, ForeignHolders) {
  auto m = open_ok();
  ASSERT_TRUE(m);
  struct Case {
    uint32_t holder;
    bool acquired;
  };
  const Case cases[] = {
      {1, false},                                 // alive (init): waits, then fails
      {static_cast<uint32_t>(dead_pid()), true},  // gone: taken over
      {0xFFFFFFFFu, true},                        // outside the pid range: no process's
      {0x80000000u, true},                        // would be negative as a pid_t
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    raw(*m).header().writer.store(c.holder);
    auto t0 = std::chrono::steady_clock::now();
    lirndb_core::Status s = m->acquire_writer(20ms);
    EXPECT_EQ(s.ok(), c.acquired);
    if (c.acquired) {
      EXPECT_EQ(raw(*m).header().writer.load(), raw(*m).own_pid());
      m->release_writer();
    } else {
      EXPECT_EQ(s.error().to_string(),
                "Lock error: Writer lock held by process " + std::to_string(c.holder));
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
      EXPECT_EQ(raw(*m).header().writer.load(), c.holder);
    }
  }
  raw(*m).header().writer.store(0);
}

// A foreign id in the writer slot is stale once no other open holds the
// directory, whatever it names (here a live process that does not use the
// database, and an id no process can have): the open clears it. While
// another open holds the directory a live process's id is that writer's,
// and is kept; an id no process can have is taken over by the next writer.
TEST_F(ProcessCoordinationTest, AForeignWriterIsClearedOnlyWhenNoOtherOpenHoldsTheDirectory) {
  for (uint32_t holder : {static_cast<uint32_t>(::getppid()), 0xFFFFFFF0u}) {
    for (bool other_open : {true, false}) {
      SCOPED_TRACE(std::to_string(holder) + (other_open ? " with another open" : " alone"));
      ASSERT_TRUE(open_ok());
      {
        std::fstream f(dir_ / kMvccMetadataFile, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(kWriterSlotOffset);
        f.write(reinterpret_cast<const char*>(&holder), sizeof holder);
      }
      const int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(other, 0);
      if (other_open) {
        ASSERT_EQ(::flock(other, LOCK_SH), 0);
      }
      auto m = open_ok();
      ::close(other);
      ASSERT_TRUE(m);
      EXPECT_EQ(raw(*m).header().writer.load(), other_open ? holder : 0u);
      const bool acquired = m->acquire_writer(20ms).ok();
      EXPECT_EQ(acquired, !other_open || holder == 0xFFFFFFF0u);
      if (acquired) m->release_writer();
      raw(*m).header().writer.store(0);
    }
  }
}

TEST_F(ProcessCoordinationTest, StaleReaderSlots) {
  auto m = open_ok();
  ASSERT_TRUE(m);
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  const uint32_t alive = static_cast<uint32_t>(::getpid());
  const uint32_t dead = static_cast<uint32_t>(dead_pid());
  struct Case {
    uint32_t pid;
    uint64_t heartbeat;
    bool freed;
  };
  const Case cases[] = {
      {alive, now - 61'000'000, true},   // too old even though alive
      {alive, now - 59'000'000, false},  // recent and alive
      {dead, now - 59'000'000, true},    // recent but gone
      {alive, now + 10'000'000, false},  // heartbeat in the future counts as age 0
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    raw(*m).slot(i).pid.store(cases[i].pid);
    raw(*m).slot(i).heartbeat_us.store(cases[i].heartbeat);
  }
  EXPECT_EQ(m->cleanup_stale_readers(), 2u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(raw(*m).slot(i).pid.load() == 0, cases[i].freed) << i;
    raw(*m).slot(i).pid.store(0);
  }
}

TEST_F(ProcessCoordinationTest, GcFloorsAndTheThousandAndFirstCommit) {
  auto m = open_ok();
  ASSERT_TRUE(m);
  auto& store = raw(*m).version_store();
  // Newest first after the three adds: ts 30, 20, 10.
  for (uint64_t ts : {10, 20, 30}) raw(*m).add_version("k", {std::string("v"), ts, 0});
  raw(*m).add_version("single", {std::nullopt, 5, 0});

  // An occupied slot holding snapshot 15 and epoch 1 protects ts >= 15.
  raw(*m).slot(3).pid.store(raw(*m).own_pid());
  raw(*m).slot(3).snapshot.store(15);
  raw(*m).slot(3).epoch.store(1);
  EXPECT_EQ(raw(*m).run_gc(), 1u);
  EXPECT_EQ(store.version_count("k"), 2u);
  raw(*m).slot(3).pid.store(0);

  // No occupied slot: epoch floor 1 (base epoch), snapshot floor 2^64 - 1.
  EXPECT_EQ(raw(*m).run_gc(), 1u);
  EXPECT_EQ(store.version_count("k"), 1u);
  EXPECT_EQ(store.version_count("single"), 1u);
  EXPECT_EQ(store.gc_runs(), 2u);
  EXPECT_EQ(store.versions_removed(), 2u);

  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(m->count_commit()) << i;
  EXPECT_EQ(raw(*m).header().commit_counter.load(), 1000u);
  EXPECT_TRUE(m->count_commit());  // the 1001st
  EXPECT_EQ(raw(*m).header().commit_counter.load(), 0u);
  EXPECT_EQ(store.gc_runs(), 3u);
}

TEST_F(ProcessCoordinationTest, ExclusiveAndSharedOpensExcludeEachOther) {
  fs::create_directories(dir_);
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = ConcurrentMvcc::open(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), lirndb_core::LirnDBError::Kind::DatabaseLocked);
  ::flock(fd, LOCK_UN);

  auto m = open_ok();
  ASSERT_TRUE(m);
  auto second = open_ok();  // multi-process opens share
  ASSERT_TRUE(second);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "an exclusive lock must wait for shared opens";
  m.reset();
  second.reset();
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(ProcessCoordinationTest, RacingFirstOpenersAllSeeAValidHeader) {
  constexpr int kProcs = 8;
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(dir_);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        auto r = ConcurrentMvcc::open(dir_);
        ::_exit(r.ok() ? 0 : 1);
      }
      kids.push_back(p);
    }
    for (pid_t p : kids) {
      int status = 0;
      ::waitpid(p, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_TRUE(open_ok());
    // No temporary file is left behind.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);  // .mvcc_metadata
  }
}

}  // namespace
}  // namespace lirndb_storage

/*
 * Exercises DatabaseLock on real scratch directories and processes, along with the texts of
 * LockError. Two things are kept apart throughout: the flock on the directory decides who holds
 * the lock, while the .lock file inside it records the holder's pid and goes away on release.
 * Contention comes from a second descriptor, a second acquire or a child process, and the tests
 * then look at the pid file, the error kind and the time spent. Locks end with their scope, so
 * where a variable is declared and where a block closes matter to the result.
 */
#include "lirndb-storage/src/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "storage/support/lock_children.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using namespace std::chrono_literals;
using lirndb_test::read_file;
using lirndb_test::ScratchDir;
using lirndb_test::write_file;

// The newline belongs to the expected content, so comparing with this checks the exact bytes of
// the pid file.
std::string own_pid_line() {
  return std::to_string(getpid()) + "\n";
}

// Gives 0 when stat fails, so a file that has vanished compares unequal to the inode noted while
// it existed.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LockError, DisplayTexts) {
  // Timeout takes the time waited first and the limit second: 1500ms and 250ms read "after 1.5s
  // (timeout: 250ms)".
  const std::pair<LockError, std::string> cases[] = {
      {LockError::Locked(42, "/d/.lock"), "Database is locked by process 42 (lock file: /d/.lock)"},
      {LockError::Locked(std::nullopt, "/d/.lock"), "Database is locked (lock file: /d/.lock)"},
      {LockError::Timeout(5s, 5s), "Lock acquisition timed out after 5s (timeout: 5s)"},
      {LockError::Timeout(1500ms, 250ms), "Lock acquisition timed out after 1.5s (timeout: 250ms)"},
      {LockError::StaleLock(7), "Stale lock detected from crashed process 7"},
      {LockError::Io("Permission denied"), "Lock I/O error: Permission denied"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST(LockError, ShortDurations) {
  // The unit is the largest of s, ms, µs and ns that leaves at least 1 before the point, and
  // trailing zeros are dropped: 1500ns becomes 1.5µs. Seconds are the top unit, so 61s stays 61s,
  // and zero falls to ns. The bytes C2 B5 are the micro sign in UTF-8.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {5s, "5s"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {5001ms, "5.001s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250us, "250\xC2\xB5s"},
      {1234567ns, "1.234567ms"},
      {0ns, "0ns"},
      {61s, "61s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration_short(d), text) << d.count();
}

TEST(DatabaseLock, ReadPid) {
  // Surrounding whitespace and a leading plus are accepted, and the number must fit 32 unsigned
  // bits: 4294967295 is the last valid value, one more gives no pid. Bad content yields nullopt,
  // not an error.
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"123\n", 123},
      {"  +7 \n", 7},
      {"4294967295", 4294967295u},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"12 34", std::nullopt},
      {std::string(100, '1'), std::nullopt},
  };
  ScratchDir dir;
  for (const auto& [text, want] : cases) {
    write_file(dir / "f", text);
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DatabaseLock::read_pid(fd), want) << text;
    ::close(fd);
  }
}

TEST(DatabaseLock, FreshDirectoryAndRelease) {
  ScratchDir dir;
  const auto db = dir.path() / "a" / "b";
  {
    // Neither "a" nor "a/b" exists yet, so acquire has to create both levels. The inner block ends
    // the lock's life, and the check after it shows that destruction alone removes the pid file.
    auto lock = DatabaseLock::acquire(db, 5s);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_EQ(read_file(db / ".lock"), own_pid_line());
    EXPECT_EQ(lock->pid(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(lock->path(), db / ".lock");
  }
  EXPECT_FALSE(std::filesystem::exists(db / ".lock"));
  // Moved-from and explicitly released locks release once.
  auto a = DatabaseLock::acquire(db, 5s);
  ASSERT_TRUE(a.ok());
  DatabaseLock moved = std::move(*a);
  moved.release();
  moved.release();
  EXPECT_FALSE(std::filesystem::exists(db / ".lock"));
  // Both a and moved are still in scope, so a zero timeout succeeds only if the release really
  // freed the directory.
  EXPECT_TRUE(DatabaseLock::acquire(db, 0s).ok());
}

TEST(DatabaseLock, UnlockedFileIsTakenOverAtOnce) {
  // Whatever an unlocked file names, its holder is gone: the flock is granted.
  for (const std::string& content :
       std::vector<std::string>{"999999999\n", "", "garbage", own_pid_line()}) {
    SCOPED_TRACE(content);
    ScratchDir dir;
    write_file(dir / ".lock", content);
    const auto start = std::chrono::steady_clock::now();
    auto lock = DatabaseLock::acquire(dir.path(), 5s);
    ASSERT_TRUE(lock.ok());
    // The bound lies far below the 5 s timeout, which separates an immediate takeover from one
    // that waited first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(read_file(dir / ".lock"), own_pid_line());
  }
}

TEST(DatabaseLock, HeldLockTimesOutAndIsLeftAlone) {
  // The directory held by another open file description; whatever .lock
  // says, a dead pid included, it is neither deleted nor rewritten.
  for (const std::string& content :
       std::vector<std::string>{"999999999\n", "", "not a pid", own_pid_line()}) {
    SCOPED_TRACE(content);
    ScratchDir dir;
    write_file(dir / ".lock", content);
    // An flock belongs to the open file description, so this separate open conflicts with the one
    // acquire makes even within one process, and no child is needed.
    int holder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const ino_t ino = inode_of(dir / ".lock");
    const auto start = std::chrono::steady_clock::now();
    // Receives the typed lock error; the returned error wraps it and puts "Lock error: " before
    // its text.
    LockError detail;
    auto lock = DatabaseLock::acquire(dir.path(), 300ms, &detail);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(detail.kind(), LockError::Kind::Timeout);
    EXPECT_EQ(lock.error().to_string(),
              "Lock error: Lock acquisition timed out after 300ms (timeout: 300ms)");
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    // The inode is there to reveal a file deleted and made again, the content one rewritten in
    // place.
    EXPECT_EQ(inode_of(dir / ".lock"), ino);
    EXPECT_EQ(read_file(dir / ".lock"), content);
    ::close(holder);
  }
}

TEST(DatabaseLock, SecondOpenInOneProcessIsRefused) {
  ScratchDir dir;
  auto first = DatabaseLock::acquire(dir.path(), 5s);
  ASSERT_TRUE(first.ok());
  // The first lock is still in scope, so the same process asking again is treated like any other
  // contender.
  auto second = DatabaseLock::acquire(dir.path(), 150ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), lirndb_core::LirnDBError::Kind::Lock);
  EXPECT_EQ(read_file(dir / ".lock"), own_pid_line());
}

TEST(DatabaseLock, IoFailureIsReported) {
  ScratchDir dir;
  write_file(dir / "file", "x");  // a file where the directory should be
  LockError detail;
  auto lock = DatabaseLock::acquire(dir / "file", 1s, &detail);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(detail.kind(), LockError::Kind::Io);
  // A result of 0 from rfind with position 0 means "starts with"; the system's reason after the
  // prefix is left open.
  EXPECT_EQ(lock.error().to_string().rfind("Lock error: Lock I/O error: ", 0), 0u);
}

TEST(DatabaseLock, KilledHolderIsTakenOverWithinTheDeadline) {
  ScratchDir dir;
  pid_t holder = lirndb_test::spawn_lock_holder(dir.path());
  ASSERT_GT(holder, 0);
  // Relies on spawn_lock_holder returning only once the child holds the lock and has written its
  // pid.
  EXPECT_EQ(read_file(dir / ".lock"), std::to_string(holder) + "\n");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The child has been reaped by now, so its descriptors and its flock are gone. SIGKILL gave it
  // no chance to clean up, and .lock still names the dead pid.
  const auto start = std::chrono::steady_clock::now();
  auto lock = DatabaseLock::acquire(dir.path(), 5s);
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(read_file(dir / ".lock"), own_pid_line());
}

TEST(DatabaseLock, DescriptorsDoNotLeakIntoExec) {
  ScratchDir dir;
  auto lock = DatabaseLock::acquire(dir.path(), 5s);
  ASSERT_TRUE(lock.ok());
  // Every descriptor open on the locked directory carries FD_CLOEXEC, and
  // none stays open on the pid file.
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    EXPECT_NE(target, dir / ".lock");
    // The link gives the resolved path, so this match needs a scratch path that has no symlinks in
    // it.
    if (ec || target != dir.path()) continue;
    ++found;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // Requiring exactly one match keeps the loop from passing because it found nothing to check.
  EXPECT_EQ(found, 1);
}

// The lock is the directory's: whatever happens to the name .lock while it
// is held (removed, or replaced by a symlink or another file), a second
// acquirer still waits, and the holder's release removes only its own file.
TEST(DatabaseLock, RemovingOrReplacingTheLockFileTakesNothingFromTheHolder) {
  const struct {
    const char* name;
    void (*change)(const std::filesystem::path& lock, const std::filesystem::path& elsewhere);
  } cases[] = {
      {"removed", [](const auto& lock, const auto&) { std::filesystem::remove(lock); }},
      {"replaced by a symlink",
       [](const auto& lock, const auto& elsewhere) {
         std::filesystem::remove(lock);
         std::filesystem::create_symlink(elsewhere, lock);
       }},
      {"replaced by another file",
       [](const auto& lock, const auto&) {
         std::filesystem::remove(lock);
         write_file(lock, "1\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir outside;
    // Target of the symlink case: its unchanged bytes at the end show that taking over the lock
    // did not write through the link.
    write_file(outside / "victim", "outside\n");
    pid_t holder = lirndb_test::spawn_lock_holder(dir.path());
    ASSERT_GT(holder, 0);
    c.change(dir / ".lock", outside / "victim");
    auto second = DatabaseLock::acquire(dir.path(), 200ms);
    // EXPECT lets the test go on after a failure, so the child is still killed and reaped.
    EXPECT_FALSE(second.ok()) << "a second holder got in";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    auto lock = DatabaseLock::acquire(dir.path(), 5s);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_EQ(read_file(dir / ".lock"), own_pid_line());
    EXPECT_EQ(read_file(outside / "victim"), "outside\n");
  }
}

// A .lock with a second name elsewhere (a hard link to a host's file), or
// something other than a file there (a symlink, a FIFO), is replaced by a
// new pid file; what it led to keeps its content and its links.
TEST(DatabaseLock, WhatIsAtTheLockFileIsReplacedNotWrittenThrough) {
  // Each plant runs before anyone holds the lock. The FIFO case matters because a plain blocking
  // open for writing waits for a reader, which would hang acquire beyond its deadline.
  const struct {
    const char* name;
    void (*plant)(const std::filesystem::path& lock, const std::filesystem::path& victim);
  } cases[] = {
      {"hard link", [](const auto& lock,
                       const auto& victim) { std::filesystem::create_hard_link(victim, lock); }},
      {"symlink",
       [](const auto& lock, const auto& victim) { std::filesystem::create_symlink(victim, lock); }},
      {"fifo", [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir outside;
    write_file(outside / "victim", "host data\n");
    c.plant(dir / ".lock", outside / "victim");
    {
      auto lock = DatabaseLock::acquire(dir.path(), 5s);
      ASSERT_TRUE(lock.ok()) << lock.error().to_string();
      EXPECT_EQ(read_file(dir / ".lock"), own_pid_line());
      struct stat st {};
      // lstat does not follow links, so a symlink left in place would fail the regular-file check.
      // One link then shows that the file is not the planted hard link.
      ASSERT_EQ(::lstat((dir / ".lock").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / ".lock"));
    EXPECT_EQ(read_file(outside / "victim"), "host data\n");
    // The hard link case raised this count to 2; it is back at 1 because the name .lock was
    // detached from the victim.
    EXPECT_EQ(std::filesystem::hard_link_count(outside / "victim"), 1u);
  }
}

TEST(DatabaseLock, ProcessesNeverHoldItTogether) {
  ScratchDir dir;
  EXPECT_EQ(lirndb_test::run_lock_contenders(dir.path(), 3, 6), 0);
  // Once the contenders are done, the last holder must have removed its pid file.
  EXPECT_FALSE(std::filesystem::exists(dir / ".lock"));
}

}  // namespace
}  // namespace lirndb_storage

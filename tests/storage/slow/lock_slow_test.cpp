/*
 * Exercises the database lock between real processes: one test waits out the default timeout
 * against a live holder, the other lets several processes compete for the lock.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "lirndb-storage/src/lock.h"
#include "storage/support/lock_children.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using namespace std::chrono_literals;

TEST(DatabaseLockSlow, LiveHolderInAnotherProcessMakesOpenFailAfterFiveSeconds) {
  lirndb_test::ScratchDir dir;
  pid_t holder = lirndb_test::spawn_lock_holder(dir.path());
  ASSERT_GT(holder, 0);
  // Kept to show later that the failed attempt left the holder's lock file unchanged.
  const std::string content = lirndb_test::read_file(dir / ".lock");
  const auto start = std::chrono::steady_clock::now();
  auto lock = DatabaseLock::acquire(dir.path(), DatabaseLock::kDefaultTimeout);
  // The time is taken before the holder is killed and reaped, and that happens before any
  // assertion below can return early and leave it running.
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().to_string(),
            "Lock error: Lock acquisition timed out after 5s (timeout: 5s)");
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 6500ms);
  EXPECT_EQ(lirndb_test::read_file(dir / ".lock"), content);
}

TEST(DatabaseLockSlow, ManyProcessesNeverHoldItTogether) {
  lirndb_test::ScratchDir dir;
  EXPECT_EQ(lirndb_test::run_lock_contenders(dir.path(), 6, 40), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / ".lock"));
}

}  // namespace
}  // namespace lirndb_storage

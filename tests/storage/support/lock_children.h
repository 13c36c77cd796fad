// Child processes that take a database directory's lock, for tests that
// need a holder or contenders in other processes. Children never return
// into the test framework: they _exit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "lirndb-storage/src/lock.h"
#include "support/child_process.h"

namespace lirndb_test {

// Forks a child that acquires the lock on `dir` and then sleeps until it is
// killed. Returns its pid once it holds the lock, or -1.
inline pid_t spawn_lock_holder(const std::filesystem::path& dir) {
  ReportingChild holder([&](Pipe& out) {
    auto lock = lirndb_storage::DatabaseLock::acquire(dir, std::chrono::seconds(5));
    const char ok = lock.ok() ? 1 : 0;
    if (!out.send(ok) || !ok) ::_exit(1);
    for (;;) ::pause();
  });
  char ok = 0;
  if (!holder.started() || !holder.receive(&ok) || ok != 1) return -1;  // killed and reaped
  return holder.release();
}

// `processes` children each take and release the lock `rounds` times. While
// holding it, a child creates `dir`/"held" with O_EXCL and removes it before
// releasing: a second holder at the same time finds the marker there.
// Returns the number of children that saw an overlap or failed to lock.
inline int run_lock_contenders(const std::filesystem::path& dir, int processes, int rounds) {
  const std::filesystem::path marker = dir / "held";
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int r = 0; r < rounds; ++r) {
        auto lock = lirndb_storage::DatabaseLock::acquire(dir, std::chrono::seconds(60));
        if (!lock.ok()) ::_exit(3);
        int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(2);  // someone else holds the lock too
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::close(fd);
        ::unlink(marker.c_str());
        lock->release();
        // Give the others a chance at the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + (r + i) % 5));
      }
      ::_exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  int failed = processes - static_cast<int>(children.size());
  for (pid_t c : children) {
    if (wait_child(c) != 0) ++failed;
  }
  return failed;
}

}  // namespace lirndb_test

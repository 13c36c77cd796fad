#include "lirndb-storage/src/commit_gate.h"

#include <chrono>
#include <thread>

namespace lirndb_storage {

void CommitGate::wait_until_open() {
  for (;;) {
    // Backs out, so that the holder does not wait for this pass.
    left_.fetch_add(1);
    {
      lirndb_core::UniqueLock lk(mu_);
      while (closed_.load()) cv_.wait(lk.native());
    }
    entered_.fetch_add(1);
    if (!closed_.load()) return;
  }
}

void CommitGate::close() {
  closed_.store(true);
  // Ended passes first: every pass counted as ended is counted as begun
  // then, so equal counts mean none is under way. A pass that begins after
  // the flag was set finds it and backs out.
  auto drained = [&] {
    const uint64_t left = left_.load();
    return entered_.load() == left;
  };
  // A commit under way takes at most an fsync or a group-commit wait.
  while (!drained()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void CommitGate::open() {
  {
    lirndb_core::MutexLock g(mu_);
    closed_.store(false);
  }
  cv_.notify_all();
}

}  // namespace lirndb_storage

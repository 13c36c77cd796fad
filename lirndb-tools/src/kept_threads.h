// Threads of their own for long jobs that come one after another, each job
// on a thread by itself: InflatingSource's producers.
//
// A thread whose job is done is kept for the next one for ten seconds, so a
// process that inflates many members one after another (the tests, the fuzz
// targets) does not start and end a thread for each. A job never waits for
// another: when no kept thread is idle, a new one starts.
//
// Thread-safety: run() may be called from any thread. The object is never
// destroyed: a kept thread may still wait in it at exit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include "lirndb-core/mutex.h"

namespace lirndb_tools {

class KeptThreads {
 public:
  // The process-wide set.
  static KeptThreads& get();

  // Runs `job` on a kept thread, or on a new one; throws std::system_error
  // when none can start.
  void run(std::function<void()> job);

 private:
  KeptThreads() = default;
  // Takes the jobs that come within the keeping time of each other, then ends.
  void keep();

  lirndb_core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;  // threads waiting for a job
};

}  // namespace lirndb_tools

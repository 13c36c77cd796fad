/*
 * Hands a job to an idle thread through a queue, or starts a detached thread that runs it directly
 * and then serves the queue in keep(). The queue and the idle count change under one mutex, so
 * run() can rely on the count when it chooses.
 */
#include "lirndb-tools/src/kept_threads.h"

#include <chrono>
#include <thread>
#include <utility>

namespace lirndb_tools {

namespace {

constexpr std::chrono::seconds kKeep{10};

}  // namespace

KeptThreads& KeptThreads::get() {
  static KeptThreads* const threads = new KeptThreads;
  return *threads;
}

void KeptThreads::run(std::function<void()> job) {
  {
    lirndb_core::MutexLock lock(mu_);
    // A notified thread stays in idle_ until it wakes, so every queued job claims one: with 2 idle
    // and 1 queued another fits, with 2 queued a new thread starts.
    if (idle_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  std::thread([this, job = std::move(job)]() mutable {
    job();
    // Releases what the job captured now, not after the wait in keep().
    job = nullptr;
    keep();
  }).detach();
}

void KeptThreads::keep() {
  lirndb_core::UniqueLock lock(mu_);
  for (;;) {
    ++idle_;
    // The predicate is tested once more at the timeout, so a job queued at the last moment is
    // still taken.
    const bool got = cv_.wait_for(lock.native(), kKeep,
                                  [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !jobs_.empty(); });
    --idle_;
    if (!got) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace lirndb_tools

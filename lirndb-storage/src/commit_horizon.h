// CommitHorizon: the commit timestamps that are assigned but not yet
// installed, and the waits of those who must not run ahead of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "lirndb-core/mutex.h"

namespace lirndb_storage {

// Commit timestamps assigned but not yet installed (or abandoned). Snapshots
// are capped at the lowest of them, so a snapshot never sees a commit's
// versions appear after it began. Thread-safe.
class CommitHorizon {
 public:
  // Registers `ts` as in flight. Called before `ts` becomes visible as the
  // next timestamp (inside the MVCC commit section).
  void add(uint64_t ts);
  // `ts` is installed or abandoned; wakes the waiters it no longer holds
  // (a wake-up call only for a waiter that already sleeps).
  void remove(uint64_t ts);
  // Returns once no timestamp up to `ts` is in flight (until then new
  // snapshots are capped at or below it). Spins for a few microseconds first
  // (older commits are usually installing on other cores), never yielding,
  // then sleeps on a futex word of its own until a remove() releases it.
  void wait_for_older(uint64_t ts);
  // `ts` was installed and its commit is returning to its caller.
  void note_returned(uint64_t ts);
  // Returns once every timestamp passed to note_returned so far is below the
  // horizon, so that a snapshot taken afterwards includes it.
  void wait_for_returned();
  // The lowest in-flight timestamp, or UINT64_MAX when none.
  uint64_t lowest() const { return lowest_.load(std::memory_order_seq_cst); }
  const std::atomic<uint64_t>* lowest_ptr() const { return &lowest_; }

 private:
  struct Sleeper;

  lirndb_core::Mutex mu_;
  std::vector<uint64_t> in_flight_ ABSL_GUARDED_BY(mu_);  // few entries (one per committer)
  std::vector<Sleeper*> sleepers_ ABSL_GUARDED_BY(mu_);   // waiters that gave up spinning
  std::atomic<uint64_t> lowest_{UINT64_MAX};
  std::atomic<uint64_t> returned_{0};  // the highest timestamp noted as returned
};

}  // namespace lirndb_storage

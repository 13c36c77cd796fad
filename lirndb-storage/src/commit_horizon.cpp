#include "lirndb-storage/src/commit_horizon.h"

#include <algorithm>

#include "lirndb-storage/src/brief_spin.h"
#include "lirndb-storage/src/futex_word.h"

namespace lirndb_storage {

void CommitHorizon::add(uint64_t ts) {
  lirndb_core::MutexLock g(mu_);
  in_flight_.push_back(ts);
  if (ts < lowest_.load(std::memory_order_relaxed)) lowest_.store(ts, std::memory_order_seq_cst);
}

// A waiter asleep until the horizon passes its timestamp. Lives on the
// waiter's stack; remove() unlinks it under mu_, then releases it through its
// word, after which the remover touches no more than the word's address (see
// futex_word.h). The waiter returns only once released, so it never leaves
// behind a link to its dead stack.
struct CommitHorizon::Sleeper {
  static constexpr uint32_t kLinked = 0;    // in sleepers_, not asleep yet
  static constexpr uint32_t kAsleep = 1;    // asleep (or about to be) on the word
  static constexpr uint32_t kReleased = 2;  // unlinked; the waiter may return

  uint64_t ts = 0;
  std::atomic<uint32_t> word{kLinked};
  Sleeper* next = nullptr;  // in the list of a remove() that is releasing it

  // Costs a wake-up call only when the waiter already sleeps.
  void release() {
    if (word.exchange(kReleased, std::memory_order_acq_rel) == kAsleep) futex_wake(&word);
  }
};

void CommitHorizon::remove(uint64_t ts) {
  Sleeper* released = nullptr;
  {
    lirndb_core::MutexLock g(mu_);
    auto it = std::find(in_flight_.begin(), in_flight_.end(), ts);
    if (it == in_flight_.end()) return;
    *it = in_flight_.back();
    in_flight_.pop_back();
    uint64_t low = UINT64_MAX;
    for (uint64_t t : in_flight_) low = std::min(low, t);
    lowest_.store(low, std::memory_order_seq_cst);
    for (size_t i = 0; i < sleepers_.size();) {
      Sleeper* w = sleepers_[i];
      if (w->ts >= low) {
        ++i;
        continue;
      }
      w->next = released;
      released = w;
      sleepers_[i] = sleepers_.back();
      sleepers_.pop_back();
    }
  }
  // Outside mu_: the woken waiters do not queue for it behind this thread.
  while (released != nullptr) {
    Sleeper* w = released;
    released = w->next;  // before the release: w may be gone right after it
    w->release();
  }
}

void CommitHorizon::note_returned(uint64_t ts) {
  uint64_t seen = returned_.load(std::memory_order_relaxed);
  while (seen < ts && !returned_.compare_exchange_weak(seen, ts, std::memory_order_seq_cst)) {
  }
}

void CommitHorizon::wait_for_returned() {
  const uint64_t r = returned_.load(std::memory_order_seq_cst);
  if (lowest_.load(std::memory_order_seq_cst) > r) return;
  wait_for_older(r);
}

void CommitHorizon::wait_for_older(uint64_t ts) {
  // Timestamps added from now on are above ts: the horizon only rises past it.
  auto passed = [&] { return lowest_.load(std::memory_order_seq_cst) > ts; };
  if (passed()) return;
  // An older commit installing on another core is a matter of microseconds.
  if (spin_briefly_until(passed)) return;
  Sleeper w;
  w.ts = ts;
  {
    // The check and the link under mu_, as remove() raises the horizon and
    // scans the sleepers under it: either this sees the horizon past ts or
    // that remove() finds the link.
    lirndb_core::MutexLock g(mu_);
    if (passed()) return;
    sleepers_.push_back(&w);
  }
  uint32_t s = Sleeper::kLinked;
  if (!w.word.compare_exchange_strong(s, Sleeper::kAsleep, std::memory_order_acq_rel)) return;
  while (w.word.load(std::memory_order_acquire) != Sleeper::kReleased) {
    futex_wait(&w.word, Sleeper::kAsleep);
  }
}

}  // namespace lirndb_storage

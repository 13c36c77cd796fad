// CommitGate: keeps commits out of the way of a rare operation (a restore
// of the log) without costing the commits a lock.
#pragma once

#include <atomic>
#include <condition_variable>

#include "lirndb-core/mutex.h"
#include "lirndb-storage/src/striped_counter.h"

namespace lirndb_storage {

// Lets a rare operation run while no commit is between two points of its
// road, and holds new commits at the first point until it is done. A commit
// pays one add to a counter stripe of its thread at each point and one load
// of a flag that only holders write; only a commit that meets a hold takes
// a lock (to sleep until the hold ends). Thread-safety: any number of passes
// and holds at once; holds run one at a time.
class CommitGate {
 public:
  // Passes the gate for as long as it lives: waits while a hold runs.
  class Pass {
   public:
    explicit Pass(CommitGate& g) : g_(g) { g_.enter(); }
    ~Pass() { g_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    CommitGate& g_;
  };

  // Waits until every pass begun before has ended, then runs `fn` while new
  // passes wait; returns its result.
  template <class Fn>
  auto hold(Fn fn) {
    lirndb_core::MutexLock one_at_a_time(hold_mu_);
    close();
    struct Reopen {
      CommitGate* g;
      ~Reopen() { g->open(); }
    } reopen{this};
    return fn();
  }

 private:
  void enter() {
    entered_.fetch_add(1);
    if (closed_.load()) wait_until_open();
  }
  void leave() { left_.fetch_add(1); }
  void wait_until_open();
  // Sets the flag, then polls until every pass that entered has left: the
  // passes never wake the holder, so leaving costs them nothing more.
  void close();
  void open();

  // Passes begun and ended; their difference is the number under way.
  StripedCounter entered_;
  StripedCounter left_;
  std::atomic<bool> closed_{false};
  // One hold at a time. It guards no field: the flag is read by every pass
  // without a lock, so it is an atomic that only a holder writes.
  lirndb_core::Mutex hold_mu_;
  // With cv_: passes asleep until the hold ends. The flag is cleared under
  // it, so that a pass that checked it under the lock cannot miss the wake-up.
  lirndb_core::Mutex mu_;
  std::condition_variable cv_;
};

}  // namespace lirndb_storage

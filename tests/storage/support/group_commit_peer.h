// Test-only access to the estimates behind the batch sizes of group commit
// and of the adaptive sync policy, which only measurements move otherwise:
// tests that start a scenario from given estimates set them through these
// peers (raw(group_commit).set_estimates(...)) instead of the public
// interface.
#pragma once

#include <cstdint>

#include "lirndb-storage/src/batch_estimator.h"
#include "lirndb-storage/src/group_commit.h"

namespace lirndb_storage {

class BatchEstimatorPeer {
 public:
  // The averages (commits per 1000 s, µs) and the wall-clock µs of the last
  // arrival.
  static void set(BatchEstimator& e, uint64_t rate, uint64_t latency_us) {
    e.set(rate, latency_us);
  }
  static void set_last_arrival_us(BatchEstimator& e, uint64_t us) { e.set_last_arrival_us(us); }
};

class GroupCommitPeer {
 public:
  explicit GroupCommitPeer(EventDrivenGroupCommit& g) : g_(g) {}
  // Before the scenario starts.
  void set_estimates(uint64_t rate, uint64_t latency_us) const {
    BatchEstimatorPeer::set(g_.estimator_, rate, latency_us);
  }

 private:
  EventDrivenGroupCommit& g_;
};

inline GroupCommitPeer raw(EventDrivenGroupCommit& g) {
  return GroupCommitPeer(g);
}

}  // namespace lirndb_storage

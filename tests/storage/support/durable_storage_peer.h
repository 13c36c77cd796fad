// Test-only access to the parts of a DurableStorage (the log, the
// transaction table, the memtable, group commit) and to its seams, which
// nothing outside the storage uses: tests that check one part's state, or
// that set up a commit mode by hand, reach them through this peer
// (raw(storage).wal(), raw(db).memtable(), ...) instead of the public
// interface. Benchmarks that report a part's own counters use it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/durable_storage.h"
#include "lirndb-storage/src/group_commit.h"
#include "lirndb-storage/src/memtable_kind.h"
#include "lirndb-storage/src/mvcc_manager.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/group_commit_peer.h"

namespace lirndb_storage {

class DurableStoragePeer {
 public:
  explicit DurableStoragePeer(const DurableStorage& s) : s_(const_cast<DurableStorage&>(s)) {}
  // The storage under a Database.
  explicit DurableStoragePeer(const Database& db) : s_(*db.storage_) {}

  // The storage itself, for tests that drive it below the Database.
  DurableStorage& storage() const { return s_; }
  // A multi-process open's log at the writer slot (ConcurrentMvcc's log id).
  static uint64_t writer_turn(const Database& db) { return db.writer_turn_; }

  const std::shared_ptr<TxnWal>& wal() const { return s_.wal_; }
  const std::shared_ptr<MvccManager>& mvcc() const { return s_.mvcc_; }
  MemTableKind& memtable() const { return *s_.memtable_; }
  const std::shared_ptr<EventDrivenGroupCommit>& group_commit() const { return s_.group_commit_; }
  std::atomic<uint64_t>& last_checkpoint_lsn() const { return s_.last_checkpoint_lsn_; }

  // Seams, between open and recover (open sets both from its options).
  void set_group_commit(std::shared_ptr<EventDrivenGroupCommit> gc) const {
    s_.group_commit_ = std::move(gc);
  }
  void set_sync_policy(uint64_t policy) const { s_.sync_policy_ = policy; }
  // The policy as set (a shared log syncs every commit whatever it is).
  uint64_t sync_policy() const { return s_.sync_policy_; }
  // The adaptive policy's statistics (commits per 1000 s, µs, wall-clock µs
  // of the last commit).
  void set_commit_statistics(uint64_t rate, uint64_t fsync_latency_us,
                             uint64_t last_commit_us) const {
    BatchEstimatorPeer::set(s_.sync_estimator_, rate, fsync_latency_us);
    BatchEstimatorPeer::set_last_arrival_us(s_.sync_estimator_, last_commit_us);
  }

 private:
  DurableStorage& s_;
};

inline DurableStoragePeer raw(const DurableStorage& s) {
  return DurableStoragePeer(s);
}
inline DurableStoragePeer raw(const Database& db) {
  return DurableStoragePeer(db);
}

}  // namespace lirndb_storage

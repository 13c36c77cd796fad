// The transaction table: running transactions with their snapshots and
// key sets, serializability validation of read-write commits, and the
// logical clock that orders commits.
//
// Timestamps are values of one logical counter per manager, starting at 1.
// A version committed at ts is visible to snapshots strictly above ts.
//
// Thread-safety: every method of MvccManager is thread-safe; a TxnRecord
// states its own rules. Lock order (outermost first): the manager's commit
// section, then memtable index locks, then memtable shards, then the
// manager's table shards, then a transaction record's mutex. No operation
// holds two shard locks of one map at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "lirndb-core/mutex.h"
#include "lirndb-core/sharded_map.h"
#include "lirndb-storage/src/key_buffer.h"
#include "lirndb-storage/src/ssi_bloom_filter.h"
#include "lirndb-storage/src/txn_mode.h"

namespace lirndb_storage {

// One running transaction. Copyable (deep copy).
struct MvccTransaction {
  SsiBloomFilter write_filter;
  SsiBloomFilter read_filter;
  KeySet write_set;
  KeySet read_set;
  uint64_t txn_id = 0;
  uint64_t start_ts = 0;  // snapshot: sees versions committed below it
  uint8_t mode = kModeReadWrite;
};

// The live record of one running transaction, shared between the manager's
// table and whoever looked it up (the durable layer keeps it per thread for
// reads, so that a get does not search the shared table).
//
// txn_id, mode and start_ts are fixed before the record is published and
// never change: reading them takes no lock. The read and write sets are
// guarded by the record's own mutex, so recording a key contends only with
// calls of the same transaction; a read-only or write-only transaction's
// reads take no lock at all. When the transaction leaves the table (commit,
// abort, or a begin that reuses its id) the record is finished: its sets move
// out and later recording does nothing.
//
// Lock order: a table shard may be held while taking the record's mutex,
// never the other way round.
class TxnRecord {
 public:
  TxnRecord(uint64_t txn_id, uint8_t mode);
  TxnRecord(const TxnRecord&) = delete;
  TxnRecord& operator=(const TxnRecord&) = delete;

  uint64_t txn_id() const { return txn_id_; }
  uint8_t mode() const { return mode_; }
  uint64_t start_ts() const { return start_ts_; }
  // True once the transaction has left the manager's table.
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // Recorded only for mode 2 and only for the first
  // MvccManager::kMaxTrackedReads keys.
  void record_read(std::string_view key);
  void record_write(std::string_view key);
  // A deep copy of the transaction as it stands.
  MvccTransaction copy() const;

 private:
  friend class MvccManager;
  // Marks the record finished and moves its sets out.
  MvccTransaction finish();

  // The key sets of the transaction and their filters.
  struct Keys {
    SsiBloomFilter write_filter;
    SsiBloomFilter read_filter;
    KeySet write_set;
    KeySet read_set;
  };

  // Written before the record is published only (start_ts_ by the manager).
  const uint64_t txn_id_;
  const uint8_t mode_;
  uint64_t start_ts_ = 0;
  std::atomic<bool> finished_{false};
  mutable lirndb_core::Mutex mu_;
  Keys keys_ ABSL_GUARDED_BY(mu_);
};

// A committed read-write transaction kept for the validation of later ones.
struct SsiHistoryEntry {
  uint64_t commit_ts = 0;
  SsiBloomFilter read_filter;
  SsiBloomFilter write_filter;
  KeySet read_set;
  KeySet write_set;
  // At its commit this transaction had read a key that a concurrent,
  // already committed transaction had overwritten. A later committer that
  // read what this one wrote would close a dangerous chain of two such
  // anti-dependencies and is refused.
  bool read_was_overwritten = false;
};

struct CommitInfo {
  uint64_t commit_ts = 0;
  KeySet write_set;  // what the memtable's commit needs
};

// The transaction table of one open storage.
//
// Serializability: read-write (mode 2) transactions that commit are
// serializable among themselves. Validation, timestamp assignment and the
// history insert form one critical section. Modes 0 and 1 are never
// validated and leave no history: their reads are not tracked.
//
// min_active_ts never exceeds the snapshot of a live transaction: begin
// counts the transaction's snapshot and reads it under one lock. The
// snapshots of the running transactions are kept counted in order, so
// begin, commit and abort update the mark without visiting the others.
class MvccManager {
 public:
  static constexpr uint64_t kDefaultMaxHistory = 1000;
  static constexpr size_t kMaxTrackedReads = 10000;

  MvccManager() = default;
  MvccManager(const MvccManager&) = delete;
  MvccManager& operator=(const MvccManager&) = delete;

  // Registers txn_id (replacing any record under that id) with start_ts =
  // the next timestamp. Returns a copy of the record.
  MvccTransaction begin_with_mode(uint64_t txn_id, uint8_t mode);

  // Nothing happens for an id that is not active. Both look the record up
  // under a shared table lock; callers that hold the record use its own
  // record_read / record_write instead.
  void record_write(uint64_t txn_id, std::string_view key);
  // Recorded only for mode 2 and only for the first kMaxTrackedReads keys.
  void record_read(uint64_t txn_id, std::string_view key);

  // The live record of an active transaction, or null. The record stays
  // valid after the transaction ends; it is then finished().
  std::shared_ptr<TxnRecord> find(uint64_t txn_id) const;

  // True when t may commit against the current history. Reads history only.
  bool validate_ssi(const MvccTransaction& t) const;

  // Validates (mode 2), assigns the commit timestamp and retires the
  // transaction. Nothing when the id is not active or validation refused it;
  // the transaction is gone from the table either way, and on a refusal its
  // write set is moved into *rejected_write_set when given (so that the
  // caller can drop its pending versions). The timestamp is the next
  // snapshot at once: a transaction that begins before the caller has
  // installed the versions does not see them although its snapshot is above
  // commit_ts, and its validation does not count this transaction as
  // concurrent. Callers that can install at once use commit_and_install.
  std::optional<CommitInfo> commit(uint64_t txn_id, KeySet* rejected_write_set = nullptr);

  // As commit, and also runs install(commit_ts, write_set) inside the commit
  // section before the timestamp becomes the next snapshot: no transaction
  // can begin with a snapshot above commit_ts before install has returned.
  // install must not call back into this manager.
  using InstallFn = absl::FunctionRef<void(uint64_t, const KeySet&)>;
  std::optional<CommitInfo> commit_and_install(uint64_t txn_id, InstallFn install,
                                               KeySet* rejected_write_set = nullptr);

  // Removes txn_id from the table and recomputes min_active_ts. Returns its
  // write set, or nothing when it was not active.
  std::optional<KeySet> abort(uint64_t txn_id);

  void update_min_active_ts();

  // Takes one timestamp (recovery applies all replayed data under one).
  uint64_t allocate_ts();

  // Multi-process mode: commits of other processes, replayed from the shared
  // log in one batch. Takes one timestamp for the batch and runs install(ts)
  // inside the commit section, so that no snapshot starts above ts before
  // the versions are in place; install returns the keys it wrote, kept for
  // overwritten_elsewhere while a transaction begun at or below ts runs.
  // Returns ts; when install wrote no key, the timestamp is not taken (and
  // 0 is returned). install must not call back into this manager.
  uint64_t apply_elsewhere_committed(absl::FunctionRef<KeySet(uint64_t)> install);
  // True when a read-write transaction read (a recorded read) or wrote a key
  // that a batch of apply_elsewhere_committed at or above its snapshot
  // wrote: another process committed it after this snapshot. False for an
  // unknown id and for the other modes.
  bool overwritten_elsewhere(uint64_t txn_id) const;

  // Caps snapshots at *ceiling: transactions begun from now on start at
  // min(next timestamp, *ceiling), and min_active_ts never passes it. The
  // durable layer points it at the lowest commit timestamp whose versions are
  // not yet installed (registered from commit_and_install's install, so it is
  // in place before the timestamp becomes the next one). Set before use;
  // nullptr means no cap.
  void set_snapshot_ceiling(const std::atomic<uint64_t>* ceiling) { ceiling_ = ceiling; }

  std::optional<uint64_t> start_ts_of(uint64_t txn_id) const;
  std::optional<MvccTransaction> transaction(uint64_t txn_id) const;
  bool is_active(uint64_t txn_id) const { return active_.contains(txn_id); }
  size_t active_count() const { return active_.size(); }
  size_t history_count() const { return history_.size(); }
  uint64_t next_ts() const { return next_ts_.load(std::memory_order_acquire); }
  uint64_t min_active_ts() const { return min_active_ts_.load(std::memory_order_acquire); }
  uint64_t max_history() const { return max_history_; }

 private:
  std::optional<CommitInfo> commit_impl(uint64_t txn_id, const InstallFn* install,
                                        KeySet* rejected_write_set);
  // Validation of t against history; sets *read_was_overwritten.
  bool check_locked(const MvccTransaction& t, bool* read_was_overwritten) const;
  // A transaction that held snapshot start_ts has left the table.
  void retire_snapshot(uint64_t start_ts);
  // Stores the mark: the lowest counted snapshot, or the next snapshot when
  // none is lower. Caller holds snapshots_mu_.
  void store_min_active_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(snapshots_mu_);

  using TxnMap = lirndb_core::ShardedMap<uint64_t, std::shared_ptr<TxnRecord>>;
  using HistoryMap = lirndb_core::ShardedMap<uint64_t, SsiHistoryEntry>;

  TxnMap active_;
  HistoryMap history_;
  std::atomic<uint64_t> next_ts_{1};
  std::atomic<uint64_t> min_active_ts_{0};
  const uint64_t max_history_ = kDefaultMaxHistory;
  // The next timestamp, capped by ceiling_ (read after next_ts_).
  uint64_t snapshot_ts() const;
  const std::atomic<uint64_t>* ceiling_ = nullptr;
  // The commit section: validation, timestamp assignment, history upkeep.
  lirndb_core::Mutex commit_mu_;
  size_t history_size_ ABSL_GUARDED_BY(commit_mu_) = 0;
  // The batches of apply_elsewhere_committed that a running transaction may
  // not have seen, oldest first; pruned below min_active_ts as batches come.
  struct ElsewhereBatch {
    uint64_t commit_ts = 0;
    KeySet keys;
  };
  mutable lirndb_core::Mutex elsewhere_mu_;
  std::deque<ElsewhereBatch> elsewhere_ ABSL_GUARDED_BY(elsewhere_mu_);
  // Snapshot -> number of running transactions that hold it. A transaction
  // is counted from just before it enters the table until just after it has
  // left it, so the mark may trail but never passes a live snapshot.
  lirndb_core::Mutex snapshots_mu_;
  std::map<uint64_t, uint64_t> snapshots_ ABSL_GUARDED_BY(snapshots_mu_);
};

}  // namespace lirndb_storage

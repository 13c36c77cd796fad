// DurableStorage: the durable transactional key-value engine under Database.
//
// It owns the directory lock, the write-ahead log, the MVCC manager, the one
// memtable and a pre-encoded log buffer per open transaction. The log is the
// only persistent form of the data; every open rebuilds the memtable from it
// (open, then recover()).
//
// Commit road: the transaction's buffered records go to the log writer in one
// piece; MVCC validates and assigns the commit timestamp; group commit (or the
// sync policy) writes the commit record and makes it durable; last, the
// versions are installed in the memtable at the commit timestamp.
//
// Invariants:
// - A commit that needs durability (group commit, or a policy that syncs) is
//   acknowledged only after its commit record was fsynced. Under a policy
//   that skips the fsync, a commit that wrote is acknowledged only after its
//   records were written to the file (the kernel holds them). A commit that
//   wrote nothing never waits for an fsync.
// - A failed log write or fsync poisons the storage: every later write and
//   commit fails with an Io error until reopen, and nothing more reaches the
//   file (no retried fsync over data whose fate is unknown).
// - A refused write (write-write conflict) leaves nothing in the log buffer.
// - A commit that fails after its buffer was taken drops its pending
//   versions and its commit timestamp, so its keys are free again at once.
// - No torn snapshots: a new snapshot starts no higher than the lowest commit
//   timestamp whose versions are not yet installed (CommitHorizon).
// - Unknown or finished transaction ids are refused: Internal "Transaction
//   not found".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirndb-core/result.h"
#include "lirndb-core/sharded_map.h"
#include "lirndb-storage/src/key_buffer.h"
#include "lirndb-storage/src/lock.h"
#include "lirndb-storage/src/txn_wal.h"
#include "lirndb-storage/src/wal_file.h"

namespace lirndb_storage {

class EventDrivenGroupCommit;
class MemTableKind;
class MvccManager;
class TxnWal;
class TxnRecord;
class TxnWalBuffer;

inline constexpr char kCleanShutdownFile[] = ".clean_shutdown";
inline constexpr char kWalFile[] = "wal.log";

// Values of the sync policy: when a commit without group commit fsyncs the
// log. Whatever the policy, a commit that wrote returns only after its
// records were written to the file (they survive a kill of the process).
enum : uint64_t {
  kSyncNever = 0,
  kSyncAdaptive = 1,  // once every N commits, N from the square-root rule
  // every other value: every commit
};

struct StorageStats {
  uint64_t memtable_size_bytes = 0;
  uint64_t wal_size_bytes = 0;
  uint64_t active_transactions = 0;
  uint64_t min_active_snapshot = 0;
  uint64_t last_checkpoint_lsn = 0;
};

struct RecoveryResult {
  uint64_t committed_transactions = 0;
  uint64_t writes_applied = 0;
  uint64_t commit_ts = 0;
};

// The interval of the adaptive policy: N = floor(sqrt(2 * r * l)) with r the
// commit rate (commits per 1000 s) and l the fsync latency (µs) in seconds,
// 100 when either is 0, else clamped to [1, 1000].
uint64_t adaptive_sync_interval(uint64_t commit_rate, uint64_t fsync_latency_us);

// Commit timestamps assigned but not yet installed (or abandoned). Snapshots
// are capped at the lowest of them, so a snapshot never sees a commit's
// versions appear after it began.
class CommitHorizon {
 public:
  // Registers `ts` as in flight. Called before `ts` becomes visible as the
  // next timestamp (inside the MVCC commit section).
  void add(uint64_t ts);
  // `ts` is installed or abandoned.
  void remove(uint64_t ts);
  // The lowest in-flight timestamp, or UINT64_MAX when none.
  uint64_t lowest() const { return lowest_.load(std::memory_order_seq_cst); }
  const std::atomic<uint64_t>* lowest_ptr() const { return &lowest_; }

 private:
  std::mutex mu_;
  std::vector<uint64_t> in_flight_;  // guarded by mu_; few entries (one per committer)
  std::atomic<uint64_t> lowest_{UINT64_MAX};
};

class DurableStorage {
 public:
  // Opens `path`: creates the directory, takes the lock when acquire_lock,
  // opens wal.log, builds the MVCC manager and the memtable (plain with the
  // deferred sorted index when ordered_index and not use_arena; arena
  // otherwise), and removes .clean_shutdown. Reads no record: call recover().
  // `opener` is the log's file seam (empty: the POSIX file).
  // Without the lock the directory is shared with other processes: the log
  // is opened shared, its writes admitted by `gate` (see TxnWalOptions).
  static lirndb_core::Result<std::unique_ptr<DurableStorage>> open_with_full_config_internal(
      const std::filesystem::path& path, bool ordered_index, bool use_arena, bool acquire_lock,
      const WalFileOpener& opener = {}, const SharedWriteGate& gate = {});
  // Runs shutdown() (result ignored), then releases the parts; the lock last.
  ~DurableStorage();
  DurableStorage(const DurableStorage&) = delete;
  DurableStorage& operator=(const DurableStorage&) = delete;

  // Set by the opener between open and recover; not changed afterwards.
  void set_group_commit(std::shared_ptr<EventDrivenGroupCommit> gc);
  void set_sync_policy(uint64_t policy) { sync_policy_ = policy; }
  uint64_t sync_policy() const { return sync_policy_; }

  // mode: 0 read-only, 1 write-only, 2 read-write. Returns the transaction id.
  lirndb_core::Result<uint64_t> begin_with_mode(uint8_t mode);
  lirndb_core::Result<uint64_t> begin_transaction() { return begin_with_mode(2); }

  lirndb_core::Status write_refs(uint64_t txn_id, std::string_view key, std::string_view value);
  lirndb_core::Status delete_key(uint64_t txn_id, std::string_view key);
  lirndb_core::Status abort(uint64_t txn_id);
  // Returns the commit timestamp.
  lirndb_core::Result<uint64_t> commit(uint64_t txn_id);
  // True when the open transaction has log records waiting for its commit;
  // false for one that has written nothing, and for an unknown id.
  bool has_pending_writes(uint64_t txn_id) const;

  // Replays the log into the memtable, one committed transaction at a time,
  // under one commit timestamp. Runs once; later calls return zeros.
  lirndb_core::Result<RecoveryResult> recover();
  // Removes .clean_shutdown if present; always true (the memtable is only
  // ever rebuilt from the log).
  lirndb_core::Result<bool> check_recovery_needed();

  StorageStats stats() const;

  // Syncs the log and writes .clean_shutdown ("clean"). Fails, writing no
  // marker, when the sync fails or the storage is poisoned.
  lirndb_core::Status shutdown();

  // The snapshot timestamp of an active transaction; Internal "Transaction
  // not found" otherwise.
  lirndb_core::Result<uint64_t> snapshot_of(uint64_t txn_id) const;
  // As snapshot_of, and records `key` in the transaction's read set when it
  // tracks reads (read-write transactions, first 10000 keys).
  //
  // Both take no lock shared with other transactions once the calling thread
  // has read in this transaction: each thread keeps the records of the
  // transactions it read in lately (a few, by id), checks on each use that
  // the transaction is still running, and searches the shared table only on
  // a miss. Recording a read then locks only the transaction's own record;
  // a read-only or write-only transaction's read takes no lock at all.
  lirndb_core::Result<uint64_t> snapshot_for_read(uint64_t txn_id, std::string_view key);

  // Io error that poisoned the storage, if any.
  std::optional<lirndb_core::LirnDBError> poisoned() const;

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<TxnWal>& wal() const { return wal_; }
  const std::shared_ptr<MvccManager>& mvcc() const { return mvcc_; }
  MemTableKind& memtable() { return *memtable_; }
  const MemTableKind& memtable() const { return *memtable_; }
  const std::shared_ptr<EventDrivenGroupCommit>& group_commit() const { return group_commit_; }
  std::atomic<uint64_t>& last_checkpoint_lsn() { return last_checkpoint_lsn_; }

  // Statistics of the adaptive policy (µs and commits per 1000 s).
  uint64_t commit_rate() const { return commit_rate_.load(std::memory_order_relaxed); }
  uint64_t fsync_latency_us() const { return fsync_latency_us_.load(std::memory_order_relaxed); }
  uint64_t pending_commits() const { return pending_commits_.load(std::memory_order_relaxed); }
  // Test seam for the adaptive policy.
  void set_commit_statistics(uint64_t rate, uint64_t fsync_latency_us, uint64_t last_commit_us);

 private:
  struct TxnState;

  DurableStorage() = default;

  std::shared_ptr<TxnState> find_txn(uint64_t txn_id) const;
  // The MVCC record of a running transaction through the calling thread's
  // cache, or null. The pointer is valid until this thread's next call.
  TxnRecord* reader_record(uint64_t txn_id) const;
  // Removes an open transaction, turning away its late writes, and hands
  // over its log buffer (null if it wrote nothing). False when not open.
  bool finish_txn(uint64_t txn_id, std::unique_ptr<TxnWalBuffer>* buffer);
  lirndb_core::Status write_impl(uint64_t txn_id, std::string_view key,
                                 std::optional<std::string_view> value);
  // Marks the storage poisoned by `cause` (the first cause is kept).
  void poison(const lirndb_core::LirnDBError& cause);
  lirndb_core::Status check_writable() const;
  lirndb_core::Status sync_by_policy(uint64_t old_pending);
  // Drops the versions of a commit that failed after its timestamp was
  // assigned, and releases the timestamp.
  void abandon_commit(uint64_t txn_id, const KeySet& write_set, uint64_t ts);
  // Ends a transaction that will not commit: unregisters it and drops its
  // pending versions.
  void drop_transaction(uint64_t txn_id);

  // Unique among all storages of the process, never reused: tells apart the
  // per-thread cached records of storages that share transaction ids.
  uint64_t serial_ = 0;
  std::filesystem::path path_;
  std::optional<DatabaseLock> lock_;
  std::shared_ptr<TxnWal> wal_;
  std::shared_ptr<MvccManager> mvcc_;
  std::unique_ptr<MemTableKind> memtable_;
  std::shared_ptr<CommitHorizon> horizon_;
  std::shared_ptr<EventDrivenGroupCommit> group_commit_;

  // Open transactions; a transaction's log buffer lives in its state.
  lirndb_core::ShardedMap<uint64_t, std::shared_ptr<TxnState>> txns_;

  std::atomic<bool> needs_recovery_{false};
  std::atomic<bool> shut_down_{false};
  std::atomic<uint64_t> last_checkpoint_lsn_{0};
  uint64_t sync_policy_ = kSyncAdaptive;
  std::atomic<uint64_t> pending_commits_{0};
  std::atomic<uint64_t> commit_rate_{1000000};  // commits per 1000 s
  std::atomic<uint64_t> last_commit_us_{0};
  std::atomic<uint64_t> fsync_latency_us_{5000};

  std::atomic<bool> poisoned_{false};
  mutable std::mutex poison_mu_;
  std::optional<lirndb_core::LirnDBError> poison_cause_;  // guarded by poison_mu_
};

}  // namespace lirndb_storage

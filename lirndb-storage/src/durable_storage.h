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
// versions are installed in the memtable at the commit timestamp. Whether and
// when a commit is fsynced is decided here and nowhere else.
//
// Reads (get, scan_prefix, scan_range) go to the memtable at the
// transaction's snapshot, its own pending writes first.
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
// - A commit that returned is seen by every transaction begun after it. Under
//   group commit the queue is in timestamp order, so the fsync that made a
//   commit durable covered every older one; the flusher installs the small
//   commits of its batch in that order before it wakes them, and a begin
//   that still finds a returned commit held above the horizon waits for the
//   older commits' installing (CPU work, never an fsync). Without group
//   commit a commit returns only once no older commit is still installing.
// - Unknown or finished transaction ids are refused: Internal "Transaction
//   not found".
// - Multi-process mode (a shared log, opened without the lock): a
//   transaction that reads begins only after the records other processes
//   appended to the log since this storage last read it are applied (as
//   replay applies them, each batch of commits under one timestamp of its
//   own), so it sees every commit acknowledged before its begin. Inside a
//   turn of this log at the writer gate no other process appends, so the
//   turn first applies what came before it, and what the turn appends is
//   this storage's own (already in the memtable). A read-write commit that
//   wrote, inside its turn, is refused (the Validation error, nothing
//   written) when another process's commit applied at or above its snapshot
//   wrote a key it read or wrote.
// - restore_log puts another log in place only while no commit that wrote is
//   under way (from handing over its records to returning); commits that
//   come meanwhile wait until the new log is in place. So a commit either
//   returns before the old log is replaced or writes all its records to the
//   new one.
//
// Thread-safety:
// - Not thread-safe, called once by the opener before the storage is shared:
//   open_with_full_config_internal and recover (and the test peer's seams,
//   tests/storage/support/durable_storage_peer.h).
// - Thread-safe, any number of threads at once, each usually driving its own
//   transactions: everything else. Calls on one transaction from several
//   threads are safe too: its writes are serialised, a write that races with
//   its commit or abort either lands before it or is refused, and of two
//   commits or aborts of one id the first wins and the other is refused.
// - shutdown may run beside other calls; its marker then says only that the
//   log was synced at that moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "lirndb-core/mutex.h"
#include "lirndb-core/result.h"
#include "lirndb-core/sharded_map.h"
#include "lirndb-storage/src/batch_estimator.h"
#include "lirndb-storage/src/commit_gate.h"
#include "lirndb-storage/src/commit_horizon.h"
#include "lirndb-storage/src/group_commit.h"
#include "lirndb-storage/src/key_buffer.h"
#include "lirndb-storage/src/lock.h"
#include "lirndb-storage/src/log_follower.h"
#include "lirndb-storage/src/txn_mode.h"
#include "lirndb-storage/src/txn_wal.h"
#include "lirndb-storage/src/wal_file.h"

namespace lirndb_storage {

struct CommitInfo;
class MemTableKind;
class MvccManager;
class TxnWal;
class TxnRecord;
class TxnWalBuffer;

inline constexpr char kCleanShutdownFile[] = ".clean_shutdown";
// Under group commit, the flusher installs the versions of a commit of at
// most this many keys (a few microseconds of work); its committer installs
// a larger one.
inline constexpr size_t kFlusherInstallKeys = 64;

// Values of the sync policy: when a commit without group commit fsyncs the
// log. Whatever the policy, a commit that wrote returns only after its
// records were written to the file (they survive a kill of the process).
// A log shared with other processes (opened without the directory lock) is
// fsynced at every commit that wrote, whatever the policy: the commit is
// durable before another process's records can follow it in the file.
enum : uint64_t {
  kSyncNever = 0,
  kSyncAdaptive = 1,  // once every N commits, N from the square-root rule
  kSyncEveryCommit = 2,
  // every other value: every commit, as kSyncEveryCommit
};

// How DurableStorage::open_with_full_config_internal opens a directory.
struct DurableStorageOptions {
  // With use_arena: an arena memtable, ordered when ordered_index. Without:
  // a plain memtable with the deferred sorted index when ordered_index.
  bool ordered_index = true;
  bool use_arena = false;
  // Without the lock the directory is shared with other processes: the log
  // is opened shared and every commit that wrote is fsynced.
  bool acquire_lock = true;
  // Commits go through an EventDrivenGroupCommit over the log (fixed
  // settings) instead of the sync policy.
  bool group_commit = false;
  uint64_t sync_policy = kSyncAdaptive;
};

using KvPair = std::pair<std::string, std::string>;
using KvPairs = std::vector<KvPair>;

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

// The interval of the adaptive policy: the square-root rule (BatchEstimator)
// on the commit rate (commits per 1000 s) and fsync latency (µs), 100 when
// either is 0, clamped to [1, 1000].
uint64_t adaptive_sync_interval(uint64_t commit_rate, uint64_t fsync_latency_us);

class DurableStorage {
 public:
  // Opens `path`: takes the lock when options.acquire_lock (which creates
  // the directory; without the lock the caller holds the directory, made),
  // opens wal.log, builds the MVCC manager and the
  // memtable as `options` say, sets up group commit or the sync policy, and
  // removes .clean_shutdown. Reads no record: call recover().
  // `opener` is the log's file seam (empty: the POSIX file). A shared log
  // (no lock) has its writes admitted at its `seat` (see TxnWalOptions).
  static lirndb_core::Result<std::unique_ptr<DurableStorage>> open_with_full_config_internal(
      const std::filesystem::path& path, const DurableStorageOptions& options,
      const WalFileOpener& opener = {}, const GateSeat& seat = {});
  // Runs shutdown() (result ignored), then releases the parts; the lock last.
  ~DurableStorage();
  DurableStorage(const DurableStorage&) = delete;
  DurableStorage& operator=(const DurableStorage&) = delete;

  // mode: kModeReadOnly, kModeWriteOnly or kModeReadWrite (txn_mode.h).
  // Returns the transaction id.
  lirndb_core::Result<uint64_t> begin_with_mode(uint8_t mode);
  lirndb_core::Result<uint64_t> begin_transaction() { return begin_with_mode(kModeReadWrite); }

  lirndb_core::Status write_refs(uint64_t txn_id, std::string_view key, std::string_view value);
  lirndb_core::Status delete_key(uint64_t txn_id, std::string_view key);
  lirndb_core::Status abort(uint64_t txn_id);
  // Returns the commit timestamp. A failure to make the commit durable
  // poisons the storage; a failed group commit reads Internal with the log
  // error's display text.
  lirndb_core::Result<uint64_t> commit(uint64_t txn_id);
  // True when the open transaction has log records waiting for its commit;
  // false for one that has written nothing, and for an unknown id.
  bool has_pending_writes(uint64_t txn_id) const;

  // Replays the log into the memtable, one committed transaction at a time,
  // under one commit timestamp. Runs once; later calls return zeros.
  lirndb_core::Result<RecoveryResult> recover();

  StorageStats stats() const;

  // Syncs the log and writes .clean_shutdown ("clean"). Fails, writing no
  // marker, when the sync fails or the storage is poisoned.
  lirndb_core::Status shutdown();

  // Maintenance, each safe beside commits and reads.
  // Flushes the log's writer and fsyncs the file, as shutdown does, without
  // the marker. A failed fsync stops the log (TxnWal) but does not poison.
  lirndb_core::Status sync();
  // Appends a checkpoint record (type Checkpoint, transaction 0, empty key
  // and value), syncs, records its sequence number as the last checkpoint
  // (stats) and returns it. A failed sync returns the error (the record may
  // already be in the file) and records nothing.
  lirndb_core::Result<uint64_t> checkpoint();
  // Rewrites the log as the state a replay of it gives (TxnWal::compact).
  lirndb_core::Status compact();
  // Prunes the versions no snapshot can read any more: the memtable's gc
  // with the minimum active snapshot as watermark. Returns how many went.
  uint64_t gc();
  // The log's first `length` bytes, complete records and durable, holding
  // every commit that returned before the call (TxnWal::open_synced).
  lirndb_core::Result<TxnWal::SyncedLog> open_synced_log();

  // The visible value of `key` at the transaction's snapshot (its own
  // pending write first); records the read as snapshot_for_read does.
  lirndb_core::Result<std::optional<std::string>> get(uint64_t txn_id, std::string_view key);
  // As get, handing the value to fn as MemTableKind::read_with does (under a
  // memtable shard lock); true when fn was called, false when nothing is
  // visible.
  lirndb_core::Result<bool> get_with(uint64_t txn_id, std::string_view key,
                                     absl::FunctionRef<void(std::string_view)> fn);
  // Visible pairs whose key starts with `prefix` (every pair for an empty
  // one), or whose key is in [start, end) (no upper bound for an empty end),
  // at the transaction's snapshot, in the memtable's order. Record no reads.
  lirndb_core::Result<KvPairs> scan_prefix(uint64_t txn_id, std::string_view prefix) const;
  lirndb_core::Result<KvPairs> scan_range(uint64_t txn_id, std::string_view start,
                                          std::string_view end) const;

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

  // Puts the records of the log file open at `fd` in place of the log (see
  // TxnWal::restore_from) once no commit that wrote is under way, holding
  // new commits until it is done. The memtable is left as it is.
  lirndb_core::Status restore_log(int fd);

  // Io error that poisoned the storage, if any.
  std::optional<lirndb_core::LirnDBError> poisoned() const;

  // Multi-process mode: from now on `observer` is shown the keys written by
  // each batch of other processes' committed transactions this storage
  // applies, in log order, once they are visible (a transaction begun after
  // it returns reads them). It runs under the log follower's mutex,
  // inside begins and at the start of this storage's turns at the writer
  // gate: it must be short and take only locks of its own that it holds
  // while calling nothing else. Replaces an earlier observer; an empty one
  // ends it. A storage that follows no shared log never calls it.
  void observe_elsewhere_writes(ElsewhereWritesObserver observer);
  // Multi-process mode: reads the shared log on from where this storage last
  // stopped and applies the committed transactions found, as a transaction
  // that reads does at its begin. OK at once when it follows no shared log.
  lirndb_core::Status catch_up_elsewhere();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct TxnState;
  // Tests only (tests/storage/support/durable_storage_peer.h): the parts
  // below and the seams that set up a commit mode by hand.
  friend class DurableStoragePeer;

  DurableStorage() = default;

  // Removes .clean_shutdown if present: the memtable is rebuilt from the
  // log at every open, whatever the marker says, and the marker is written
  // again only by a shutdown.
  lirndb_core::Status remove_clean_shutdown_marker();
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
  // True when a commit without group commit must fsync now.
  bool commit_needs_sync(uint64_t old_pending) const;
  lirndb_core::Status sync_by_policy(uint64_t old_pending);
  // commit's first step for a writable storage's transaction that wrote,
  // under the commit gate: refuses it when (on a shared log) another
  // process overwrote one of its keys after its snapshot, else appends its
  // records to the log (a failed append poisons). The caller drops the
  // transaction on an error.
  lirndb_core::Status hand_over_records(uint64_t txn_id, const TxnWalBuffer& buffer);
  // commit's last step for a transaction that wrote, once `c` holds its
  // timestamp: makes it durable, installs its versions and returns the
  // timestamp. commit_grouped waits for its batch in `in_queue` (joined
  // inside the timestamp section); commit_by_policy appends the commit
  // record and syncs as the policy says. A failure poisons the storage and
  // abandons the commit.
  lirndb_core::Result<uint64_t> commit_grouped(uint64_t txn_id, const CommitInfo& c,
                                               EventDrivenGroupCommit::Waiter& in_queue);
  lirndb_core::Result<uint64_t> commit_by_policy(uint64_t txn_id, const CommitInfo& c);
  // Makes a durable commit's versions visible at `ts` and releases the
  // timestamp. Any thread may run it for the committer (group commit's
  // flusher does).
  void install(uint64_t txn_id, uint64_t ts, const KeySet& write_set);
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
  // Passed by every commit that wrote, from handing over its records to
  // returning; held by restore_log.
  CommitGate commit_gate_;

  // Open transactions; a transaction's log buffer lives in its state.
  lirndb_core::ShardedMap<uint64_t, std::shared_ptr<TxnState>> txns_;

  std::atomic<bool> needs_recovery_{false};
  std::atomic<bool> shut_down_{false};
  std::atomic<uint64_t> last_checkpoint_lsn_{0};
  uint64_t sync_policy_ = kSyncAdaptive;
  bool shared_log_ = false;  // opened without the lock: every commit fsyncs
  // Of a shared log with a gate: the reader of the other processes' records.
  std::unique_ptr<LogFollower> follower_;
  std::atomic<uint64_t> pending_commits_{0};
  // Commit rate (starts at 1000 per second) and fsync latency (5 ms) of the
  // adaptive policy; commits 10 s or more apart are no rate sample.
  BatchEstimator sync_estimator_{BatchEstimatorSettings{
      .weight_milli = 100,
      .min = 1,
      .max = 1000,
      .unmeasured = 100,
      .idle_gap_us = 10000000,
      .initial_rate = 1000000,
      .initial_latency_us = 5000,
  }};

  std::atomic<bool> poisoned_{false};
  mutable lirndb_core::Mutex poison_mu_;
  std::optional<lirndb_core::LirnDBError> poison_cause_ ABSL_GUARDED_BY(poison_mu_);
};

}  // namespace lirndb_storage

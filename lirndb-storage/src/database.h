// Database: the object the C interface opens and shares between all callers.
// It wraps one DurableStorage with transaction-scoped reads, writes and
// scans, six usage counters, the table schema maps read by table queries,
// the per-table index-policy registry and a shutdown that runs once.
//
// Always held by std::shared_ptr. When the last reference goes and shutdown
// never ran, the drop syncs the log and leaves ".clean_shutdown" ("ok"); the
// storage's own shutdown then runs as it is released and rewrites the marker
// ("clean").
//
// Multi-process mode: assemble() takes the ConcurrentMvcc of a multi-process
// open. With it, put and commit hold the shared writer slot and every commit
// counts itself in the shared header; the storage, opened without the lock,
// fsyncs every commit. A commit of a transaction that wrote nothing does none
// of this.
//
// Reads, writes and commits are the storage's (DurableStorage); this class
// adds the counters, the writer slot and the scan rules.
//
// Thread-safety: every member may be called by any number of threads at
// once, also on one transaction (the storage's rules, durable_storage.h),
// except the opens and assemble, which build a database that is not yet
// shared. shutdown runs its steps exactly once whoever calls it; the other
// calls keep working after it. The schema maps are concurrent maps; the
// counters are atomics.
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
#include "lirndb-core/catalog.h"
#include "lirndb-core/result.h"
#include "lirndb-core/sharded_map.h"
#include "lirndb-storage/src/durable_storage.h"
#include "lirndb-storage/src/index_policy.h"
#include "lirndb-storage/src/packed_row.h"
#include "lirndb-storage/src/striped_counter.h"
#include "lirndb-storage/src/txn_mode.h"

namespace lirndb_storage {

class ConcurrentMvcc;

// The storage configuration given to open and kept, whole, in the Database.
// Only index_policy, sync_mode and group_commit change behaviour; the other
// fields are carried as given.
struct DatabaseConfig {
  uint64_t group_commit_min_batch = 1;
  uint64_t group_commit_max_batch = 1000;
  uint64_t group_commit_max_wait_us = 10000;
  uint64_t group_commit_latency_us = 5000;
  uint64_t memtable_size_bytes = 67108864;
  // 1 or 2: plain memtable with the deferred sorted index (ordered scans);
  // any other value: the unordered arena memtable. Also the registry's
  // default table policy.
  uint8_t index_policy = 1;
  // 0 never sync at commit, 1 adaptive, anything else every commit.
  uint8_t sync_mode = 1;
  uint8_t group_commit = 1;  // non-zero: commits go through group commit
  // The caller's flush setting (1 unless given): kept with the database and
  // reported back; nothing flushes by it.
  uint8_t flush_setting = 1;
  // Two flags every open sets (0 and 1) and nothing reads: kept, as given,
  // in the configuration record.
  uint8_t reserved_flag_0 = 0;
  uint8_t reserved_flag_1 = 1;

  friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

// The transaction argument of every transaction-scoped call. Only txn_id is
// read; the C interface fills both with the transaction id.
struct TxnHandle {
  uint64_t txn_id = 0;
  uint64_t snapshot_ts = 0;
};

// The usage counters, under the names the C interface reports them by.
struct UsageCounters {
  std::atomic<uint64_t> transactions_started{0};    // kept by the C interface
  std::atomic<uint64_t> transactions_committed{0};  // commit, on entry
  std::atomic<uint64_t> transactions_aborted{0};    // kept by the C interface
  std::atomic<uint64_t> queries_executed{0};        // scan_path, table queries
  std::atomic<uint64_t> bytes_written{0};           // key + value offered to put
  // Bytes returned by get and scans. Striped: every read adds to it, and a
  // single shared cell would be one cache line written by all readers.
  StripedCounter bytes_read;
};

inline constexpr size_t kMinScanPrefix = 2;

class Database {
 public:
  // Opens the directory: storage under the directory lock, group commit when
  // config.group_commit, the sync policy, the registry, then log replay.
  static lirndb_core::Result<std::shared_ptr<Database>> open_with_config(
      const std::filesystem::path& path, const DatabaseConfig& config);
  // As open_with_config, with the log's file seam (tests inject faults).
  static lirndb_core::Result<std::shared_ptr<Database>> open_with_config(
      const std::filesystem::path& path, const DatabaseConfig& config, const WalFileOpener& opener);

  // Opens the directory for use by several processes at once: maps (or
  // creates) .mvcc_metadata, opens the storage without the directory lock
  // (ordered plain memtable, adaptive sync, no group commit) with its log
  // shared and written only under the writer slot, replays the log and frees
  // stale reader slots. The default configuration is kept as a record.
  // Each transaction that reads sees the commits other processes had
  // acknowledged before it began, and a read-write commit is refused when
  // another process committed a key it read or wrote after its snapshot
  // (DurableStorage).
  static lirndb_core::Result<std::shared_ptr<Database>> open_concurrent(
      const std::filesystem::path& path);

  // Builds a Database around a storage that is open and recovered. With
  // concurrent_mvcc the database runs in multi-process mode (see above).
  static std::shared_ptr<Database> assemble(std::filesystem::path path,
                                            const DatabaseConfig& config,
                                            std::unique_ptr<DurableStorage> storage,
                                            std::shared_ptr<ConcurrentMvcc> concurrent_mvcc);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Counts transactions_started, then begins a transaction in `mode`
  // (kModeReadOnly, kModeWriteOnly or kModeReadWrite, txn_mode.h); returns
  // its id.
  lirndb_core::Result<uint64_t> begin(uint8_t mode);
  // Counts transactions_aborted, then drops the transaction's writes.
  // Internal "Transaction not found" for an unknown id (still counted).
  lirndb_core::Status abort(TxnHandle txn);

  // The visible value of `key` at the transaction's snapshot (its own pending
  // write first). Records the read for serializability (read-write
  // transactions, first 10000 keys). Internal "Transaction not found".
  lirndb_core::Result<std::optional<std::string>> get(TxnHandle txn, std::string_view key);
  // As get, handing the value to fn instead of returning a copy: fn runs
  // under a memtable shard lock (it must be short and must not call into
  // this database) and only when a value is visible. Returns whether it ran;
  // counts bytes_read as get does.
  lirndb_core::Result<bool> get_with(TxnHandle txn, std::string_view key,
                                     absl::FunctionRef<void(std::string_view)> fn);
  lirndb_core::Status put(TxnHandle txn, std::string_view key, std::string_view value);
  lirndb_core::Status delete_key(TxnHandle txn, std::string_view key);
  // Ends the transaction, whatever the outcome: a failed commit (also one
  // whose writer slot was not free in time) leaves none of its writes.
  lirndb_core::Result<uint64_t> commit(TxnHandle txn);

  // Prefix scans; scan refuses prefixes shorter than 2 bytes with
  // InvalidArgument "Prefix too short: {} bytes (minimum 2 required). Use
  // scan_unchecked() for unrestricted scans."
  lirndb_core::Result<KvPairs> scan(TxnHandle txn, std::string_view prefix);
  lirndb_core::Result<KvPairs> scan_unchecked(TxnHandle txn, std::string_view prefix);
  // [start, end); an empty end means no upper bound.
  lirndb_core::Result<KvPairs> scan_range(TxnHandle txn, std::string_view start,
                                          std::string_view end);
  // As scan, keeping only keys that are valid UTF-8; counts one query.
  lirndb_core::Result<KvPairs> scan_path(TxnHandle txn, std::string_view prefix);

  // Every registered table name (map order). No call of this library
  // registers one; table queries read these maps.
  std::vector<std::string> list_tables() const;
  std::optional<lirndb_core::TableSchema> table_schema(std::string_view table) const;
  std::optional<lscs::TableSchema> packed_schema(std::string_view table) const;
  using SchemaMap = lirndb_core::ShardedMap<std::string, lirndb_core::TableSchema>;
  using PackedSchemaMap = lirndb_core::ShardedMap<std::string, lscs::TableSchema>;
  SchemaMap& tables() { return tables_; }
  PackedSchemaMap& packed_schemas() { return packed_schemas_; }

  // Maintenance. sync writes out the log's buffer and fsyncs wal.log.
  lirndb_core::Status sync();
  // Appends a checkpoint record (type Checkpoint, transaction 0, empty key
  // and value, 33 bytes), syncs, records its sequence number as the last
  // checkpoint and returns it. A failed sync returns the error (the record
  // may already be in the file) and records nothing.
  lirndb_core::Result<uint64_t> checkpoint();
  // Rewrites wal.log as one committed transaction holding the current
  // committed state, plus the records of commits in flight (TxnWal::compact).
  // Refused in multi-process mode, where the log holds other processes'
  // records: InvalidArgument.
  lirndb_core::Status compact();
  // Prunes the versions no snapshot can read any more (the memtable's gc with
  // the minimum active timestamp as watermark); returns how many went.
  uint64_t gc();
  StorageStats stats() const;
  // The log's first `length` bytes, complete records and durable, holding
  // every commit that returned before the call (TxnWal::open_synced).
  lirndb_core::Result<TxnWal::SyncedLog> open_synced_log();
  // Puts the log file open at `fd` in place of the log once no commit that
  // wrote is under way (DurableStorage::restore_log).
  lirndb_core::Status restore_log(int fd);

  // Multi-process mode: `observer` is shown the writes of other processes'
  // committed transactions as this database applies them
  // (DurableStorage::observe_elsewhere_writes has the rules it must keep).
  // Does nothing in exclusive mode.
  void observe_elsewhere_writes(ElsewhereWritesObserver observer);
  // Multi-process mode: applies (and shows the observer) what other
  // processes committed since this database last read the shared log, as a
  // begin does first. OK at once in exclusive mode.
  lirndb_core::Status catch_up_elsewhere();

  // Once only: syncs the log and writes ".clean_shutdown" ("ok"). Later calls
  // succeed and do nothing. The database keeps serving afterwards.
  lirndb_core::Status shutdown();

  const std::filesystem::path& path() const { return path_; }
  const DatabaseConfig& config() const { return config_; }
  TableIndexRegistry& index_registry() { return *index_registry_; }
  bool concurrent() const { return concurrent_; }
  bool closed() const { return closed_.load() != 0; }
  UsageCounters& counters() { return counters_; }
  const UsageCounters& counters() const { return counters_; }

 private:
  // Tests only: the storage underneath, for tests that drive it directly
  // (tests/storage/support/durable_storage_peer.h), and the multi-process
  // coordination (concurrent_mvcc_peer.h there).
  friend class DurableStoragePeer;
  friend class ConcurrentMvccPeer;

  Database() = default;

  lirndb_core::Result<KvPairs> scan_prefix_at(TxnHandle txn, std::string_view prefix);
  // Takes the writer slot in multi-process mode (*taken then), for one put
  // or commit; its turn ends with the WriterTurnEnd the caller makes.
  lirndb_core::Status acquire_writer_slot(bool* taken);
  void count_read(const KvPairs& pairs);

  std::filesystem::path path_;
  DatabaseConfig config_;
  std::unique_ptr<DurableStorage> storage_;
  std::shared_ptr<TableIndexRegistry> index_registry_;
  SchemaMap tables_;
  PackedSchemaMap packed_schemas_;
  std::shared_ptr<ConcurrentMvcc> concurrent_mvcc_;
  uint64_t writer_turn_ = 0;  // this open's log at the writer slot
  bool concurrent_ = false;
  UsageCounters counters_;
  std::atomic<uint64_t> closed_{0};
};

}  // namespace lirndb_storage

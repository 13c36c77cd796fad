#include "lirndb-storage/src/database.h"

#include <chrono>

#include <fmt/format.h>

#include "lirndb-core/utf8.h"

#include "lirndb-storage/src/file_util.h"
#include "lirndb-storage/src/mvcc_in_memory.h"
#include "lirndb-storage/src/process_coordination.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

constexpr std::chrono::seconds kWriterSlotTimeout{5};

Status write_marker(const std::filesystem::path& dir, std::string_view content) {
  return write_marker_file(dir / kCleanShutdownFile, content);
}

LirnDBError prefix_too_short(size_t len) {
  return LirnDBError::InvalidArgument(fmt::format(
      "Prefix too short: {} bytes (minimum {} required). Use scan_unchecked() for unrestricted "
      "scans.",
      len, kMinScanPrefix));
}

// Ends a turn at the writer slot when it goes, however the call that took it
// ends (an allocation failure inside the write included): a turn never
// ended would keep the slot from every other process. Null: no turn.
class WriterTurnEnd {
 public:
  WriterTurnEnd(ConcurrentMvcc* mvcc, uint64_t log) : mvcc_(mvcc), log_(log) {}
  ~WriterTurnEnd() {
    if (mvcc_) mvcc_->release_writer(log_);
  }
  WriterTurnEnd(const WriterTurnEnd&) = delete;
  WriterTurnEnd& operator=(const WriterTurnEnd&) = delete;

 private:
  ConcurrentMvcc* const mvcc_;
  const uint64_t log_;
};

}  // namespace

Result<std::shared_ptr<Database>> Database::open_with_config(const std::filesystem::path& path,
                                                             const DatabaseConfig& config) {
  return open_with_config(path, config, WalFileOpener{});
}

Result<std::shared_ptr<Database>> Database::open_with_config(const std::filesystem::path& path,
                                                             const DatabaseConfig& config,
                                                             const WalFileOpener& opener) {
  const bool ordered = config.index_policy == 1 || config.index_policy == 2;
  const DurableStorageOptions options{.ordered_index = ordered,
                                      .use_arena = !ordered,
                                      .acquire_lock = true,
                                      .group_commit = config.group_commit != 0,
                                      .sync_policy = config.sync_mode};
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<DurableStorage> storage,
                          DurableStorage::open_with_full_config_internal(path, options, opener));
  // The directory lock is held: no process is in multi-process mode here.
  clear_writer_slot_of_unused_directory(path);
  DurableStorage* s = storage.get();
  std::shared_ptr<Database> db = assemble(path, config, std::move(storage), nullptr);
  // On failure the half-built database is released like any other: its drop
  // and then the storage's shutdown run.
  LIRNDB_RETURN_IF_ERROR(s->recover());
  return db;
}

Result<std::shared_ptr<Database>> Database::open_concurrent(const std::filesystem::path& path) {
  // The coordination file: the writer slot that is the shared log's gate.
  LIRNDB_ASSIGN_OR_RETURN(std::shared_ptr<ConcurrentMvcc> mvcc, ConcurrentMvcc::open(path));
  // The storage over it, without the lock: it shares its log, written only
  // in this open's own turns at the writer slot (which its put and commit
  // calls share), and fsyncs every commit.
  const GateSeat seat{mvcc, mvcc->add_log()};
  const DurableStorageOptions options{.ordered_index = true,
                                      .use_arena = false,
                                      .acquire_lock = false,
                                      .group_commit = false,
                                      .sync_policy = kSyncAdaptive};
  LIRNDB_ASSIGN_OR_RETURN(
      std::unique_ptr<DurableStorage> storage,
      DurableStorage::open_with_full_config_internal(path, options, WalFileOpener{}, seat));
  DurableStorage* s = storage.get();
  std::shared_ptr<Database> db = assemble(path, DatabaseConfig{}, std::move(storage), mvcc);
  db->writer_turn_ = seat.log;
  // Then the log's records, read on later from where this stops.
  LIRNDB_RETURN_IF_ERROR(s->recover());
  (void)mvcc->cleanup_stale_readers();
  return db;
}

std::shared_ptr<Database> Database::assemble(std::filesystem::path path,
                                             const DatabaseConfig& config,
                                             std::unique_ptr<DurableStorage> storage,
                                             std::shared_ptr<ConcurrentMvcc> concurrent_mvcc) {
  std::shared_ptr<Database> db(new Database());
  db->path_ = std::move(path);
  db->config_ = config;
  db->storage_ = std::move(storage);
  db->index_registry_ = std::make_shared<TableIndexRegistry>(config.index_policy);
  db->concurrent_ = concurrent_mvcc != nullptr;
  db->concurrent_mvcc_ = std::move(concurrent_mvcc);
  return db;
}

Database::~Database() {
  // Nothing may leave a destructor: the sync comes first, and running out of
  // memory after it costs the marker at most (every open replays the log
  // whatever the marker says).
  if (closed_.load() == 0 && storage_) {
    try {
      if (storage_->sync().ok() && !storage_->poisoned()) (void)write_marker(path_, "ok");
    } catch (...) {
    }
  }
  // Releasing the storage runs its own shutdown ("clean") and frees the lock.
  storage_.reset();
}

Status Database::shutdown() {
  if (closed_.exchange(1) == 1) return lirndb_core::OkStatus();
  if (auto p = storage_->poisoned()) return *p;
  LIRNDB_RETURN_IF_ERROR(storage_->sync());
  return write_marker(path_, "ok");
}

// ---------------------------------------------------------------------------
// Writer slot (multi-process mode only)

Status Database::acquire_writer_slot(bool* taken) {
  *taken = false;
  if (!concurrent_mvcc_) return lirndb_core::OkStatus();
  LIRNDB_RETURN_IF_ERROR(concurrent_mvcc_->acquire_writer(
      std::chrono::duration_cast<std::chrono::microseconds>(kWriterSlotTimeout), writer_turn_));
  *taken = true;
  return lirndb_core::OkStatus();
}

// ---------------------------------------------------------------------------
// Reads and writes

Result<std::optional<std::string>> Database::get(TxnHandle txn, std::string_view key) {
  Result<std::optional<std::string>> v = storage_->get(txn.txn_id, key);
  if (v.ok() && v->has_value()) {
    counters_.bytes_read.fetch_add((*v)->size(), std::memory_order_relaxed);
  }
  return v;
}

Result<bool> Database::get_with(TxnHandle txn, std::string_view key,
                                absl::FunctionRef<void(std::string_view)> fn) {
  return storage_->get_with(txn.txn_id, key, [&](std::string_view v) {
    counters_.bytes_read.fetch_add(v.size(), std::memory_order_relaxed);
    fn(v);
  });
}

Status Database::put(TxnHandle txn, std::string_view key, std::string_view value) {
  counters_.bytes_written.fetch_add(key.size() + value.size(), std::memory_order_relaxed);
  bool taken;
  LIRNDB_RETURN_IF_ERROR(acquire_writer_slot(&taken));
  const WriterTurnEnd end(taken ? concurrent_mvcc_.get() : nullptr, writer_turn_);
  return storage_->write_refs(txn.txn_id, key, value);
}

Result<uint64_t> Database::begin(uint8_t mode) {
  counters_.transactions_started.fetch_add(1, std::memory_order_relaxed);
  return storage_->begin_with_mode(mode);
}

Status Database::abort(TxnHandle txn) {
  counters_.transactions_aborted.fetch_add(1, std::memory_order_relaxed);
  return storage_->abort(txn.txn_id);
}

Status Database::sync() {
  return storage_->sync();
}

Result<uint64_t> Database::checkpoint() {
  return storage_->checkpoint();
}

Status Database::compact() {
  if (concurrent_) {
    return LirnDBError::InvalidArgument(
        "the log of a database open in multi-process mode is never rewritten");
  }
  return storage_->compact();
}

uint64_t Database::gc() {
  return storage_->gc();
}

void Database::observe_elsewhere_writes(ElsewhereWritesObserver observer) {
  storage_->observe_elsewhere_writes(std::move(observer));
}

Status Database::catch_up_elsewhere() {
  return storage_->catch_up_elsewhere();
}

StorageStats Database::stats() const {
  return storage_->stats();
}

Result<TxnWal::SyncedLog> Database::open_synced_log() {
  return storage_->open_synced_log();
}

Status Database::restore_log(int fd) {
  return storage_->restore_log(fd);
}

Status Database::delete_key(TxnHandle txn, std::string_view key) {
  return storage_->delete_key(txn.txn_id, key);
}

Result<uint64_t> Database::commit(TxnHandle txn) {
  counters_.transactions_committed.fetch_add(1, std::memory_order_relaxed);
  // A transaction that wrote nothing leaves nothing in the shared log, so it
  // neither waits for the writer slot nor syncs (a held slot would otherwise
  // stall every read for its full timeout).
  if (concurrent_mvcc_ && !storage_->has_pending_writes(txn.txn_id)) {
    return storage_->commit(txn.txn_id);
  }
  bool taken;
  if (Status slot = acquire_writer_slot(&taken); !slot.ok()) {
    // A refused commit ends its transaction, as every failed commit does:
    // left open, its pending versions would hold its keys, and every later
    // write of them in this process would fail at once as a write-write
    // conflict, for as long as the handle lives.
    (void)storage_->abort(txn.txn_id);
    return std::move(slot).error();
  }
  const WriterTurnEnd end(taken ? concurrent_mvcc_.get() : nullptr, writer_turn_);
  // The storage of a multi-process open shares its log and has fsynced this
  // commit before it returns, so the next writer appends behind a durable one.
  Result<uint64_t> ts = storage_->commit(txn.txn_id);
  if (ts.ok() && concurrent_mvcc_) (void)concurrent_mvcc_->count_commit();
  return ts;
}

// ---------------------------------------------------------------------------
// Scans

void Database::count_read(const KvPairs& pairs) {
  uint64_t n = 0;
  for (const auto& [k, v] : pairs) n += k.size() + v.size();
  counters_.bytes_read.fetch_add(n, std::memory_order_relaxed);
}

Result<KvPairs> Database::scan_prefix_at(TxnHandle txn, std::string_view prefix) {
  Result<KvPairs> out = storage_->scan_prefix(txn.txn_id, prefix);
  if (out.ok()) count_read(*out);
  return out;
}

Result<KvPairs> Database::scan_unchecked(TxnHandle txn, std::string_view prefix) {
  return scan_prefix_at(txn, prefix);
}

Result<KvPairs> Database::scan(TxnHandle txn, std::string_view prefix) {
  if (prefix.size() < kMinScanPrefix) return prefix_too_short(prefix.size());
  return scan_prefix_at(txn, prefix);
}

Result<KvPairs> Database::scan_range(TxnHandle txn, std::string_view start, std::string_view end) {
  Result<KvPairs> out = storage_->scan_range(txn.txn_id, start, end);
  if (out.ok()) count_read(*out);
  return out;
}

Result<KvPairs> Database::scan_path(TxnHandle txn, std::string_view prefix) {
  counters_.queries_executed.fetch_add(1, std::memory_order_relaxed);
  if (prefix.size() < kMinScanPrefix) return prefix_too_short(prefix.size());
  LIRNDB_ASSIGN_OR_RETURN(KvPairs pairs, scan_prefix_at(txn, prefix));
  KvPairs out;
  out.reserve(pairs.size());
  for (auto& p : pairs) {
    if (lirndb_core::is_valid_utf8(p.first)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> Database::list_tables() const {
  std::vector<std::string> out;
  tables_.for_each_read(
      [&](const std::string& name, const lirndb_core::TableSchema&) { out.push_back(name); });
  return out;
}

std::optional<lirndb_core::TableSchema> Database::table_schema(std::string_view table) const {
  std::optional<lirndb_core::TableSchema> out;
  tables_.with_read(std::string(table), [&](const lirndb_core::TableSchema& t) { out = t; });
  return out;
}

std::optional<lscs::TableSchema> Database::packed_schema(std::string_view table) const {
  std::optional<lscs::TableSchema> out;
  packed_schemas_.with_read(std::string(table), [&](const lscs::TableSchema& t) { out = t; });
  return out;
}

}  // namespace lirndb_storage

#include "lirndb-storage/src/durable_storage.h"

#include <array>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/file_util.h"
#include "lirndb-storage/src/group_commit.h"
#include "lirndb-storage/src/lock.h"
#include "lirndb-storage/src/mvcc_in_memory.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;
using lirndb_core::WalRecordType;

namespace {

LirnDBError not_found() {
  return LirnDBError::Internal("Transaction not found");
}

LirnDBError validation_failed() {
  return LirnDBError::Validation(
      "transaction aborted: SSI validation failed (serialization conflict) or transaction not "
      "found");
}

std::atomic<uint64_t> g_next_storage_serial{1};

// The MVCC records of the transactions this thread read in lately, for
// Database reads, keyed by (storage serial, transaction id). Direct-mapped
// by id: a thread reading in a few transactions at once mostly hits. Holding
// a finished record keeps only its empty shell alive.
struct ReaderCache {
  static constexpr size_t kSlots = 8;
  struct Slot {
    uint64_t storage = 0;
    uint64_t txn_id = 0;
    std::shared_ptr<TxnRecord> record;
  };
  std::array<Slot, kSlots> slots;
};

thread_local ReaderCache t_reader_cache;

// A record's length field holds K + V + 29 in 32 bits.
bool record_fits(size_t key_len, size_t value_len) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  return key_len <= kMax && value_len <= kMax - key_len &&
         key_len + value_len <= kMax - kWalMinLength;
}

}  // namespace

uint64_t adaptive_sync_interval(uint64_t commit_rate, uint64_t fsync_latency_us) {
  return BatchEstimator::square_root_rule(commit_rate, fsync_latency_us, 1, 1000, 100);
}

// ---------------------------------------------------------------------------
// Per-transaction state

// The log buffer of one open transaction. Its mutex serialises the
// transaction's writes with its commit or abort; `finished` turns away writes
// that found the state just before it was removed.
struct DurableStorage::TxnState {
  lirndb_core::Mutex mu;
  bool finished ABSL_GUARDED_BY(mu) = false;
  std::unique_ptr<TxnWalBuffer> buffer ABSL_GUARDED_BY(mu);  // made at the first write
};

std::shared_ptr<DurableStorage::TxnState> DurableStorage::find_txn(uint64_t txn_id) const {
  std::shared_ptr<TxnState> out;
  txns_.with_read(txn_id, [&](const std::shared_ptr<TxnState>& s) { out = s; });
  return out;
}

bool DurableStorage::has_pending_writes(uint64_t txn_id) const {
  std::shared_ptr<TxnState> s = find_txn(txn_id);
  if (!s) return false;
  lirndb_core::MutexLock g(s->mu);
  return s->buffer && !s->buffer->empty();
}

bool DurableStorage::finish_txn(uint64_t txn_id, std::unique_ptr<TxnWalBuffer>* buffer) {
  std::optional<std::shared_ptr<TxnState>> taken = txns_.take(txn_id);
  if (!taken) return false;
  lirndb_core::MutexLock g((*taken)->mu);
  (*taken)->finished = true;
  *buffer = std::move((*taken)->buffer);
  return true;
}

// ---------------------------------------------------------------------------
// Open and close

Result<std::unique_ptr<DurableStorage>> DurableStorage::open_with_full_config_internal(
    const std::filesystem::path& path, const DurableStorageOptions& options,
    const WalFileOpener& opener, const GateSeat& seat) {
  const bool ordered_index = options.ordered_index;
  const bool acquire_lock = options.acquire_lock;
  std::unique_ptr<DurableStorage> s(new DurableStorage());
  s->serial_ = g_next_storage_serial.fetch_add(1, std::memory_order_relaxed);
  s->path_ = path;
  s->shared_log_ = !acquire_lock;
  if (acquire_lock) {
    LIRNDB_ASSIGN_OR_RETURN(DatabaseLock lock,
                            DatabaseLock::acquire(path, DatabaseLock::kDefaultTimeout));
    s->lock_.emplace(std::move(lock));
  }
  TxnWalOptions log_options;
  log_options.opener = opener;
  log_options.shared = !acquire_lock;
  log_options.seat = seat;
  LIRNDB_ASSIGN_OR_RETURN(s->wal_, TxnWal::open(path / kWalFile, log_options));
  // Of a shared log with a gate: the reader of the other processes'
  // records, on the file the log opened.
  const bool follows = !acquire_lock && seat;
  lirndb_core::Fd follower_fd;
  if (follows) {
    LIRNDB_ASSIGN_OR_RETURN(follower_fd, s->wal_->duplicate_file());
  }
  s->horizon_ = std::make_shared<CommitHorizon>();
  s->mvcc_ = std::make_shared<MvccManager>();
  s->mvcc_->set_snapshot_ceiling(s->horizon_->lowest_ptr());
  if (options.use_arena) {
    s->memtable_ =
        std::make_unique<MemTableKind>(ArenaMvccMemTable::with_ordered_index(ordered_index));
  } else {
    s->memtable_ =
        std::make_unique<MemTableKind>(MvccMemTable::with_index_mode(ordered_index, true));
  }
  if (follows) {
    s->follower_ = std::make_unique<LogFollower>(
        std::move(follower_fd), seat, LogFollower::Storage{*s->wal_, *s->mvcc_, *s->memtable_});
  }
  if (options.group_commit) {
    // Fixed settings: the configuration's group-commit numbers are carried,
    // not interpreted.
    s->group_commit_ = std::make_shared<EventDrivenGroupCommit>(
        GroupCommitSettings{}, group_commit_flush_callback(s->wal_));
  }
  s->sync_policy_ = options.sync_policy;
  LIRNDB_RETURN_IF_ERROR(s->remove_clean_shutdown_marker());
  s->needs_recovery_.store(true);
  return s;
}

DurableStorage::~DurableStorage() {
  // Nothing may leave a destructor: a shutdown that runs out of memory
  // costs the marker at most (every open replays the log whatever it says).
  if (wal_) {
    try {
      (void)shutdown();
    } catch (...) {
    }
  }
  follower_.reset();  // first: no turn of the gate reads into the memtable any more
  group_commit_.reset();
  memtable_.reset();
  mvcc_.reset();
  wal_.reset();
  lock_.reset();  // last: unlock and remove .lock
}

Status DurableStorage::remove_clean_shutdown_marker() {
  std::error_code ec;
  std::filesystem::remove(path_ / kCleanShutdownFile, ec);
  if (ec) return LirnDBError::FromErrorCode(ec);
  return {};
}

Status DurableStorage::shutdown() {
  if (auto p = poisoned()) return *p;
  LIRNDB_RETURN_IF_ERROR(wal_->sync());
  return write_marker_file(path_ / kCleanShutdownFile, "clean");
}

// ---------------------------------------------------------------------------
// Maintenance

Status DurableStorage::sync() {
  return wal_->sync();
}

Result<uint64_t> DurableStorage::checkpoint() {
  // On a shared log the count includes the other processes' records, as far
  // as this storage has read them: it reads on first.
  if (follower_) LIRNDB_RETURN_IF_ERROR(follower_->follow(false));
  LIRNDB_ASSIGN_OR_RETURN(const uint64_t seq,
                          wal_->append(TxnWalEntry::marker(WalRecordType::Checkpoint, 0)));
  LIRNDB_RETURN_IF_ERROR(wal_->sync());
  last_checkpoint_lsn_.store(seq);
  return seq;
}

Status DurableStorage::compact() {
  return wal_->compact();
}

uint64_t DurableStorage::gc() {
  return memtable_->gc(mvcc_->min_active_ts());
}

Result<TxnWal::SyncedLog> DurableStorage::open_synced_log() {
  return wal_->open_synced();
}

// ---------------------------------------------------------------------------
// Poisoning

void DurableStorage::poison(const LirnDBError& cause) {
  lirndb_core::MutexLock g(poison_mu_);
  // Poisoned first: the cause's text may not fit in memory, the refusal
  // must hold all the same.
  poisoned_.store(true, std::memory_order_release);
  if (poison_cause_) return;
  try {
    poison_cause_ = LirnDBError::Io(fmt::format(
        "storage refuses writes until reopened after a log failure: {}", cause.to_string()));
  } catch (...) {
    poison_cause_ = LirnDBError::Io("out of memory");
  }
}

std::optional<LirnDBError> DurableStorage::poisoned() const {
  if (!poisoned_.load(std::memory_order_acquire)) return std::nullopt;
  lirndb_core::MutexLock g(poison_mu_);
  return poison_cause_;
}

Status DurableStorage::check_writable() const {
  if (auto p = poisoned()) return *p;
  return lirndb_core::OkStatus();
}

// ---------------------------------------------------------------------------
// Transactions

Result<uint64_t> DurableStorage::begin_with_mode(uint8_t mode) {
  // Nothing reaches the log here: the begin record waits in the
  // transaction's private buffer for its first write (see write_impl), so
  // read-only work never grows the log or waits on it.
  const uint64_t id = wal_->fetch_next_txn_id();
  // Every commit that has returned, in this process or another, must be in
  // the snapshot of a transaction that reads; a write-only one reads
  // nothing and need not wait.
  if (mode != kModeWriteOnly) {
    if (follower_) LIRNDB_RETURN_IF_ERROR(follower_->follow(false));
    horizon_->wait_for_returned();
  }
  txns_.insert_or_assign(id, std::make_shared<TxnState>());
  mvcc_->begin_with_mode(id, mode);
  return id;
}

Status DurableStorage::write_refs(uint64_t txn_id, std::string_view key, std::string_view value) {
  return write_impl(txn_id, key, value);
}

Status DurableStorage::delete_key(uint64_t txn_id, std::string_view key) {
  return write_impl(txn_id, key, std::nullopt);
}

Status DurableStorage::write_impl(uint64_t txn_id, std::string_view key,
                                  std::optional<std::string_view> value) {
  LIRNDB_RETURN_IF_ERROR(check_writable());
  if (!record_fits(key.size(), value ? value->size() : 0)) {
    return LirnDBError::InvalidArgument("key and value too large for one log record");
  }
  std::shared_ptr<TxnState> t = find_txn(txn_id);
  if (!t) return not_found();
  lirndb_core::MutexLock g(t->mu);
  if (t->finished) return not_found();
  mvcc_->record_write(txn_id, key);
  // The memtable first: a refused write must leave nothing in the buffer.
  LIRNDB_RETURN_IF_ERROR(memtable_->write(key, value, txn_id));
  if (!t->buffer) {
    t->buffer = std::make_unique<TxnWalBuffer>(txn_id);
    t->buffer->append_begin();
  }
  // Cannot fail: the size was checked above.
  Status s = value ? t->buffer->append(key, *value) : t->buffer->append_delete(key);
  (void)s;
  return lirndb_core::OkStatus();
}

Status DurableStorage::abort(uint64_t txn_id) {
  // The transaction's records live only in its private buffer until commit,
  // so an abort has nothing to take back from the log.
  std::unique_ptr<TxnWalBuffer> dropped;
  if (!finish_txn(txn_id, &dropped)) return not_found();
  drop_transaction(txn_id);
  return lirndb_core::OkStatus();
}

void DurableStorage::drop_transaction(uint64_t txn_id) {
  std::optional<KeySet> ws = mvcc_->abort(txn_id);
  if (ws) {
    memtable_->abort(txn_id, *ws);
  } else {
    memtable_->abort_all(txn_id);
  }
}

void DurableStorage::install(uint64_t txn_id, uint64_t ts, const KeySet& write_set) {
  memtable_->commit(txn_id, ts, write_set);
  horizon_->remove(ts);
}

void DurableStorage::abandon_commit(uint64_t txn_id, const KeySet& write_set, uint64_t ts) {
  memtable_->abort(txn_id, write_set);
  horizon_->remove(ts);
}

bool DurableStorage::commit_needs_sync(uint64_t old_pending) const {
  // Another process may append behind this commit as soon as the writer slot
  // is free: on a shared log the commit is durable before that.
  if (shared_log_) return true;
  if (sync_policy_ == kSyncNever) return false;
  if (sync_policy_ == kSyncAdaptive) return old_pending >= sync_estimator_.target();
  return true;
}

Status DurableStorage::sync_by_policy(uint64_t old_pending) {
  // Without an fsync the records still go to the kernel before the commit
  // returns: a skipped fsync may lose commits to a power cut or an OS crash,
  // never to a crash of this process.
  if (!commit_needs_sync(old_pending)) return wal_->flush();
  auto t0 = std::chrono::steady_clock::now();
  LIRNDB_RETURN_IF_ERROR(wal_->sync());  // flushes the writer, then fsyncs
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  sync_estimator_.note_flush(us < 0 ? 0 : static_cast<uint64_t>(us));
  pending_commits_.store(0, std::memory_order_relaxed);
  return lirndb_core::OkStatus();
}

Status DurableStorage::hand_over_records(uint64_t txn_id, const TxnWalBuffer& buffer) {
  // Inside this storage's turn (the caller holds the gate) every commit of
  // another process that precedes this one in the log has been applied,
  // and no other can come before this one's records: a key of this
  // transaction that one of them wrote after its snapshot refuses it
  // before anything is written.
  if (follower_ && mvcc_->overwritten_elsewhere(txn_id)) return validation_failed();
  auto seq = wal_->append_buffer(buffer);
  if (!seq.ok()) {
    poison(seq.error());
    return std::move(seq).error();
  }
  return lirndb_core::OkStatus();
}

Result<uint64_t> DurableStorage::commit(uint64_t txn_id) {
  std::unique_ptr<TxnWalBuffer> buffer;
  if (!finish_txn(txn_id, &buffer)) return not_found();
  const bool wrote = buffer && !buffer->empty();
  // From handing over its records to returning, a commit that wrote keeps
  // restore_log from replacing the log under it.
  std::optional<CommitGate::Pass> pass;
  if (wrote) pass.emplace(commit_gate_);
  Status s = check_writable();
  if (s.ok() && wrote) s = hand_over_records(txn_id, *buffer);
  buffer.reset();
  if (!s.ok()) {
    drop_transaction(txn_id);
    return std::move(s).error();
  }

  // The timestamp joins the horizon inside the commit section, before any
  // snapshot can start above it; it leaves once the versions are installed.
  // The group-commit queue is joined there too, so it is in timestamp order.
  // A transaction that wrote nothing never joins the horizon, or a snapshot
  // begun while it commits would be held below commits that have already
  // returned.
  KeySet rejected;
  EventDrivenGroupCommit::Waiter in_queue;
  std::optional<CommitInfo> c = mvcc_->commit_and_install(
      txn_id,
      [&](uint64_t ts, const KeySet&) {
        if (!wrote) return;
        horizon_->add(ts);
        if (group_commit_) group_commit_->enqueue(in_queue, txn_id);
      },
      &rejected);
  if (!c) {
    // Refused (or unknown to the manager): drop its pending versions.
    memtable_->abort(txn_id, rejected);
    // The other processes reading a shared log hold a transaction's records
    // until its end: an abort record releases them. It goes to the file now,
    // inside this turn; left in the writer's buffer it would wait for this
    // process's next write, which may never come.
    if (wrote && follower_ &&
        wal_->append(TxnWalEntry::marker(WalRecordType::TxnAbort, txn_id)).ok()) {
      (void)wal_->flush();
    }
    return validation_failed();
  }
  // Nothing to make durable and nothing to replay: no log record at all.
  if (!wrote) return c->commit_ts;
  return group_commit_ ? commit_grouped(txn_id, *c, in_queue) : commit_by_policy(txn_id, *c);
}

Result<uint64_t> DurableStorage::commit_grouped(uint64_t txn_id, const CommitInfo& c,
                                                EventDrivenGroupCommit::Waiter& in_queue) {
  // A small install is left to the flusher, which makes the installs of its
  // batch in timestamp order before it wakes anyone: a member that returns
  // then finds no older commit of its batch still installing, and its next
  // begin need not wait. A large one would hold up the whole batch's
  // wake-up, so its committer installs it.
  auto install_now = [&] { install(txn_id, c.commit_ts, c.write_set); };
  if (c.write_set.size() <= kFlusherInstallKeys) (void)in_queue.offer_when_durable(install_now);
  CommitResult r = group_commit_->wait(in_queue);
  if (!r.ok()) {
    abandon_commit(txn_id, c.write_set, c.commit_ts);
    poison(r.error());
    // Callers read a failed group commit as Internal carrying the log
    // error's display text (its kind stays in the poison cause).
    return LirnDBError::Internal(r.error().to_string());
  }
  // An older commit of the batch may still be installing, but its fsync
  // covered this one's (the queue is in timestamp order): what is left of
  // it is CPU work, and transactions begun meanwhile wait for it
  // (begin_with_mode).
  if (!in_queue.ran_when_durable()) install_now();
  horizon_->note_returned(c.commit_ts);
  return c.commit_ts;
}

Result<uint64_t> DurableStorage::commit_by_policy(uint64_t txn_id, const CommitInfo& c) {
  uint64_t old_pending = pending_commits_.fetch_add(1, std::memory_order_relaxed);
  sync_estimator_.note_arrival();
  auto seq = wal_->append_no_flush(TxnWalEntry::marker(WalRecordType::TxnCommit, txn_id));
  Status s = seq.ok() ? sync_by_policy(old_pending) : Status(std::move(seq).error());
  if (!s.ok()) {
    poison(s.error());
    abandon_commit(txn_id, c.write_set, c.commit_ts);
    return std::move(s).error();
  }
  install(txn_id, c.commit_ts, c.write_set);
  // An older commit may not even have written its commit record yet: rather
  // than have new transactions wait for its fsync, this one waits until no
  // older commit holds it.
  horizon_->wait_for_older(c.commit_ts);
  horizon_->note_returned(c.commit_ts);
  return c.commit_ts;
}

Status DurableStorage::restore_log(int fd) {
  // A commit whose records went to the old log returns before the new log
  // is in place (it is replaced with the rest of the old log); one that
  // comes meanwhile writes all its records to the new log.
  return commit_gate_.hold([&] { return wal_->restore_from(fd); });
}

TxnRecord* DurableStorage::reader_record(uint64_t txn_id) const {
  ReaderCache::Slot& slot = t_reader_cache.slots[txn_id % ReaderCache::kSlots];
  if (slot.storage == serial_ && slot.txn_id == txn_id && slot.record) {
    // The record finishes when the transaction leaves the table; a cached
    // record answers exactly as long as the table would.
    if (!slot.record->finished()) return slot.record.get();
    slot = ReaderCache::Slot{};
    return nullptr;
  }
  std::shared_ptr<TxnRecord> found = mvcc_->find(txn_id);
  if (!found) return nullptr;
  slot = ReaderCache::Slot{serial_, txn_id, std::move(found)};
  return slot.record.get();
}

Result<uint64_t> DurableStorage::snapshot_of(uint64_t txn_id) const {
  const TxnRecord* r = reader_record(txn_id);
  if (r == nullptr) return not_found();
  return r->start_ts();
}

Result<uint64_t> DurableStorage::snapshot_for_read(uint64_t txn_id, std::string_view key) {
  TxnRecord* r = reader_record(txn_id);
  if (r == nullptr) return not_found();
  r->record_read(key);
  return r->start_ts();
}

Result<std::optional<std::string>> DurableStorage::get(uint64_t txn_id, std::string_view key) {
  LIRNDB_ASSIGN_OR_RETURN(uint64_t snapshot, snapshot_for_read(txn_id, key));
  return memtable_->read(key, snapshot, txn_id);
}

Result<bool> DurableStorage::get_with(uint64_t txn_id, std::string_view key,
                                      absl::FunctionRef<void(std::string_view)> fn) {
  LIRNDB_ASSIGN_OR_RETURN(uint64_t snapshot, snapshot_for_read(txn_id, key));
  return memtable_->read_with(key, snapshot, txn_id, fn);
}

Result<KvPairs> DurableStorage::scan_prefix(uint64_t txn_id, std::string_view prefix) const {
  LIRNDB_ASSIGN_OR_RETURN(uint64_t snapshot, snapshot_of(txn_id));
  return memtable_->scan_prefix(prefix, snapshot, txn_id);
}

Result<KvPairs> DurableStorage::scan_range(uint64_t txn_id, std::string_view start,
                                           std::string_view end) const {
  LIRNDB_ASSIGN_OR_RETURN(uint64_t snapshot, snapshot_of(txn_id));
  return memtable_->scan_range(start, end, snapshot, txn_id);
}

// ---------------------------------------------------------------------------
// Recovery

Result<RecoveryResult> DurableStorage::recover() {
  if (!needs_recovery_.load()) return RecoveryResult{};
  const uint64_t rid = wal_->fetch_next_txn_id();
  const uint64_t ts = mvcc_->allocate_ts();
  RecoveryResult out;
  out.commit_ts = ts;
  KeySet write_set;
  Status failed;
  auto on_commit = [&](std::vector<WalWrite>& writes) {
    if (!failed.ok()) return;
    for (WalWrite& w : writes) {
      write_set.insert(KeyBuffer(w.key));
      std::optional<std::string_view> v;
      if (w.value) v = *w.value;
      Status s = memtable_->write(w.key, v, rid);
      if (!s.ok()) {
        failed = s;
        return;
      }
      ++out.writes_applied;
    }
  };
  if (follower_) {
    // A shared log: what other processes append later is read on from
    // where this replay stops, their open transactions held until then.
    LIRNDB_ASSIGN_OR_RETURN(out.committed_transactions, follower_->replay(on_commit));
  } else {
    LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, wal_->read_file());
    out.committed_transactions = replay_committed(*reader, on_commit);
  }
  if (!failed.ok()) return failed.error();
  memtable_->commit(rid, ts, write_set);
  needs_recovery_.store(false);
  if (follower_) follower_->follow_turns();
  return out;
}

void DurableStorage::observe_elsewhere_writes(ElsewhereWritesObserver observer) {
  if (follower_) follower_->observe(std::move(observer));
}

Status DurableStorage::catch_up_elsewhere() {
  return follower_ ? follower_->follow(false) : Status();
}

// ---------------------------------------------------------------------------
// Statistics

StorageStats DurableStorage::stats() const {
  StorageStats s;
  s.memtable_size_bytes = memtable_->size_bytes();
  Result<uint64_t> size = wal_->file_size();
  s.wal_size_bytes = size.ok() ? *size : 0;
  s.active_transactions = mvcc_->active_count();
  s.min_active_snapshot = mvcc_->min_active_ts();
  s.last_checkpoint_lsn = last_checkpoint_lsn_.load();
  return s;
}

}  // namespace lirndb_storage

#include "lirndb-storage/src/mvcc_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace lirndb_storage {

// ============================================================ validation

namespace {

// A key of the committing transaction with its filter probes, hashed once
// per validation instead of once per history entry.
struct ProbedKey {
  std::string_view key;
  uint64_t h1, h2;
};

std::vector<ProbedKey> probe_all(const KeySet& keys) {
  std::vector<ProbedKey> out;
  out.reserve(keys.size());
  for (const KeyBuffer& k : keys) {
    auto [h1, h2] = SsiBloomFilter::probe_hashes(k.view());
    out.push_back({k.view(), h1, h2});
  }
  return out;
}

// True when some key of `probe` is in `filter` and in `set`. Keys are
// screened by the cheap filter before the exact lookup. A key shared by two
// sets is found from either side, so the committing transaction's keys are
// always the ones probed.
bool shares_key(const std::vector<ProbedKey>& probe, const SsiBloomFilter& filter,
                const KeySet& set) {
  if (set.empty()) return false;
  for (const ProbedKey& k : probe) {
    if (filter.may_contain_hashed(k.h1, k.h2) && set.contains(k.key)) return true;
  }
  return false;
}

}  // namespace

// ================================================================ TxnRecord

// The key sets start empty and grow as keys come: most transactions touch a
// few keys, and tables reserved for dozens would cost every begin kilobytes
// from the allocator's arena (past its per-thread cache), and every
// history entry that keeps them.
TxnRecord::TxnRecord(uint64_t txn_id, uint8_t mode) : txn_id_(txn_id), mode_(mode) {}

void TxnRecord::record_read(std::string_view key) {
  // The mode never changes: the transactions whose reads are not tracked
  // return before touching anything shared.
  if (mode_ != kModeReadWrite) return;
  lirndb_core::MutexLock lock(mu_);
  if (finished_.load(std::memory_order_relaxed)) return;
  if (keys_.read_set.size() >= MvccManager::kMaxTrackedReads) return;
  if (keys_.read_set.insert(KeyBuffer(key)).second) keys_.read_filter.insert(key);
}

void TxnRecord::record_write(std::string_view key) {
  lirndb_core::MutexLock lock(mu_);
  if (finished_.load(std::memory_order_relaxed)) return;
  if (keys_.write_set.insert(KeyBuffer(key)).second) keys_.write_filter.insert(key);
}

MvccTransaction TxnRecord::copy() const {
  MvccTransaction out;
  out.txn_id = txn_id_;
  out.start_ts = start_ts_;
  out.mode = mode_;
  lirndb_core::MutexLock lock(mu_);
  out.write_filter = keys_.write_filter;
  out.read_filter = keys_.read_filter;
  out.write_set = keys_.write_set;
  out.read_set = keys_.read_set;
  return out;
}

MvccTransaction TxnRecord::finish() {
  MvccTransaction out;
  out.txn_id = txn_id_;
  out.start_ts = start_ts_;
  out.mode = mode_;
  lirndb_core::MutexLock lock(mu_);
  finished_.store(true, std::memory_order_release);
  out.write_filter = std::move(keys_.write_filter);
  out.read_filter = std::move(keys_.read_filter);
  out.write_set = std::move(keys_.write_set);
  out.read_set = std::move(keys_.read_set);
  return out;
}

// ============================================================= MvccManager

MvccTransaction MvccManager::begin_with_mode(uint64_t txn_id, uint8_t mode) {
  auto rec = std::make_shared<TxnRecord>(txn_id, mode);
  {
    // Read and count the snapshot under one lock: every later store of the
    // mark counts it, so the mark never passes it.
    lirndb_core::MutexLock g(snapshots_mu_);
    rec->start_ts_ = snapshot_ts();
    ++snapshots_[rec->start_ts_];
    store_min_active_locked();
  }
  std::shared_ptr<TxnRecord> replaced;
  active_.upsert(
      txn_id, [&] { return txn_id; },
      [&](std::shared_ptr<TxnRecord>& slot) { replaced = std::exchange(slot, rec); });
  if (replaced) {
    (void)replaced->finish();
    retire_snapshot(replaced->start_ts());
  }
  return rec->copy();
}

std::shared_ptr<TxnRecord> MvccManager::find(uint64_t txn_id) const {
  std::shared_ptr<TxnRecord> out;
  active_.with_read(txn_id, [&](const std::shared_ptr<TxnRecord>& r) { out = r; });
  return out;
}

void MvccManager::record_write(uint64_t txn_id, std::string_view key) {
  if (std::shared_ptr<TxnRecord> r = find(txn_id)) r->record_write(key);
}

void MvccManager::record_read(uint64_t txn_id, std::string_view key) {
  if (std::shared_ptr<TxnRecord> r = find(txn_id)) r->record_read(key);
}

uint64_t MvccManager::snapshot_ts() const {
  const uint64_t next = next_ts_.load(std::memory_order_acquire);
  if (ceiling_ == nullptr) return next;
  return std::min(next, ceiling_->load(std::memory_order_seq_cst));
}

void MvccManager::update_min_active_ts() {
  lirndb_core::MutexLock g(snapshots_mu_);
  store_min_active_locked();
}

void MvccManager::store_min_active_locked() {
  uint64_t lowest = snapshot_ts();
  if (!snapshots_.empty()) lowest = std::min(lowest, snapshots_.begin()->first);
  min_active_ts_.exchange(lowest, std::memory_order_acq_rel);
}

void MvccManager::retire_snapshot(uint64_t start_ts) {
  lirndb_core::MutexLock g(snapshots_mu_);
  auto it = snapshots_.find(start_ts);
  if (it != snapshots_.end() && --it->second == 0) snapshots_.erase(it);
  store_min_active_locked();
}

bool MvccManager::check_locked(const MvccTransaction& t, bool* read_was_overwritten) const {
  *read_was_overwritten = false;
  if (t.write_set.empty()) return true;
  // A blind writer can be neither the reader nor the middle of a dangerous
  // chain; it only enters the history. Every transaction that reads is
  // checked, whatever the size of its sets.
  if (t.read_set.empty()) return true;
  bool t_read_e_wrote = false;   // T read a key that E overwrote
  bool e_read_t_writes = false;  // E read a key that T overwrites
  bool refuse = false;
  const std::vector<ProbedKey> reads = probe_all(t.read_set);
  const std::vector<ProbedKey> writes = probe_all(t.write_set);
  history_.for_each_read([&](const uint64_t&, const SsiHistoryEntry& e) {
    if (refuse || e.commit_ts < t.start_ts) return;  // E is in T's snapshot
    const bool pre_in = e.write_filter.intersects(t.read_filter);
    const bool pre_out = e.read_filter.intersects(t.write_filter);
    const bool pre_ww = e.write_filter.intersects(t.write_filter);
    if (!pre_in && !pre_out && !pre_ww) return;
    if (pre_in && shares_key(reads, e.write_filter, e.write_set)) {
      t_read_e_wrote = true;
      // E itself read what an earlier concurrent committer overwrote: T, E
      // and that one would form a dangerous chain.
      if (e.read_was_overwritten) refuse = true;
    }
    if (pre_out && !e_read_t_writes && shares_key(writes, e.read_filter, e.read_set)) {
      e_read_t_writes = true;
    }
    // First committer wins: T overwrites a key that E wrote after T's
    // snapshot. With what T read this can order T both before and after E.
    if (pre_ww && shares_key(writes, e.write_filter, e.write_set)) {
      refuse = true;
    }
  });
  *read_was_overwritten = t_read_e_wrote;
  return !refuse && !(t_read_e_wrote && e_read_t_writes);
}

bool MvccManager::validate_ssi(const MvccTransaction& t) const {
  bool unused;
  return check_locked(t, &unused);
}

std::optional<CommitInfo> MvccManager::commit(uint64_t txn_id, KeySet* rejected_write_set) {
  return commit_impl(txn_id, nullptr, rejected_write_set);
}

std::optional<CommitInfo> MvccManager::commit_and_install(uint64_t txn_id, InstallFn install,
                                                          KeySet* rejected_write_set) {
  return commit_impl(txn_id, &install, rejected_write_set);
}

std::optional<CommitInfo> MvccManager::commit_impl(uint64_t txn_id, const InstallFn* install,
                                                   KeySet* rejected_write_set) {
  std::optional<CommitInfo> out;
  uint64_t start_ts = 0;
  {
    lirndb_core::MutexLock section(commit_mu_);
    // The record leaves the table at once; only committers prune the
    // history and they hold this section, so nothing this validation needs
    // can go meanwhile.
    std::optional<std::shared_ptr<TxnRecord>> rec = active_.take(txn_id);
    if (!rec) return std::nullopt;
    MvccTransaction t = (*rec)->finish();
    start_ts = t.start_ts;
    const bool keeps_history = t.mode == kModeReadWrite && !t.write_set.empty();
    bool read_was_overwritten = false;
    if (t.mode == kModeReadWrite && !check_locked(t, &read_was_overwritten)) {
      if (rejected_write_set) *rejected_write_set = std::move(t.write_set);
      out.reset();
    } else {
      const uint64_t ts = next_ts_.load(std::memory_order_relaxed);
      if (keeps_history) {
        // Filled in place: every field is set, as a fresh entry would be.
        history_.upsert(
            txn_id, [&] { return txn_id; },
            [&](SsiHistoryEntry& e) {
              e.commit_ts = ts;
              e.read_filter = std::move(t.read_filter);
              e.write_filter = std::move(t.write_filter);
              e.read_set = std::move(t.read_set);
              e.write_set = t.write_set;  // the caller keeps t's own copy
              e.read_was_overwritten = read_was_overwritten;
            });
        ++history_size_;
        if (history_size_ > 2 * max_history_) {
          const uint64_t mark = min_active_ts_.load(std::memory_order_acquire);
          history_size_ -= history_.erase_if(
              [mark](const uint64_t&, const SsiHistoryEntry& h) { return h.commit_ts < mark; });
        }
      }
      if (install) (*install)(ts, t.write_set);
      // Publishing the timestamp last: a snapshot above ts can only be
      // taken once ts's versions are installed (for commit_and_install).
      next_ts_.store(ts + 1, std::memory_order_release);
      out.emplace(CommitInfo{ts, std::move(t.write_set)});
    }
  }
  retire_snapshot(start_ts);
  return out;
}

std::optional<KeySet> MvccManager::abort(uint64_t txn_id) {
  std::optional<std::shared_ptr<TxnRecord>> rec = active_.take(txn_id);
  if (!rec) {
    update_min_active_ts();
    return std::nullopt;
  }
  MvccTransaction t = (*rec)->finish();
  retire_snapshot(t.start_ts);
  return std::move(t.write_set);
}

uint64_t MvccManager::allocate_ts() {
  lirndb_core::MutexLock section(commit_mu_);
  const uint64_t ts = next_ts_.load(std::memory_order_relaxed);
  next_ts_.store(ts + 1, std::memory_order_release);
  return ts;
}

uint64_t MvccManager::apply_elsewhere_committed(absl::FunctionRef<KeySet(uint64_t)> install) {
  lirndb_core::MutexLock section(commit_mu_);
  const uint64_t ts = next_ts_.load(std::memory_order_relaxed);
  KeySet keys = install(ts);
  if (keys.empty()) return 0;
  {
    lirndb_core::MutexLock g(elsewhere_mu_);
    // No running transaction has a snapshot at or below an older batch.
    const uint64_t mark = min_active_ts_.load(std::memory_order_acquire);
    while (!elsewhere_.empty() && elsewhere_.front().commit_ts < mark) elsewhere_.pop_front();
    elsewhere_.push_back(ElsewhereBatch{ts, std::move(keys)});
  }
  next_ts_.store(ts + 1, std::memory_order_release);
  return ts;
}

bool MvccManager::overwritten_elsewhere(uint64_t txn_id) const {
  const std::shared_ptr<TxnRecord> found = find(txn_id);
  if (!found || found->mode() != kModeReadWrite) return false;
  TxnRecord& rec = *found;
  lirndb_core::MutexLock g(elsewhere_mu_);
  lirndb_core::MutexLock keys(rec.mu_);
  const KeySet& read = rec.keys_.read_set;
  const KeySet& written = rec.keys_.write_set;
  for (auto it = elsewhere_.rbegin(); it != elsewhere_.rend(); ++it) {
    if (it->commit_ts < rec.start_ts()) break;  // in the snapshot, and so is every older one
    for (const KeyBuffer& k : it->keys) {
      if (read.contains(k.view()) || written.contains(k.view())) return true;
    }
  }
  return false;
}

std::optional<uint64_t> MvccManager::start_ts_of(uint64_t txn_id) const {
  std::optional<uint64_t> out;
  active_.with_read(txn_id, [&](const std::shared_ptr<TxnRecord>& r) { out = r->start_ts(); });
  return out;
}

std::optional<MvccTransaction> MvccManager::transaction(uint64_t txn_id) const {
  std::optional<MvccTransaction> out;
  active_.with_read(txn_id, [&](const std::shared_ptr<TxnRecord>& r) { out = r->copy(); });
  return out;
}

}  // namespace lirndb_storage

#include "lirndb-storage/src/group_commit.h"

#include <algorithm>
#include <chrono>

#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_storage {

namespace {

BatchEstimatorSettings estimator_settings(const GroupCommitSettings& s) {
  BatchEstimatorSettings e;
  e.weight_milli = std::min<uint64_t>(to_u64_saturating(s.alpha * 1000.0), 1000);
  e.min = s.min_batch;
  e.max = s.max_batch;
  e.initial_rate = s.initial_rate;
  e.initial_latency_us = s.initial_latency_us;
  return e;
}

}  // namespace

EventDrivenGroupCommit::EventDrivenGroupCommit(GroupCommitSettings settings, FlushCallback callback)
    : settings_(settings),
      callback_(std::move(callback)),
      target_(settings.initial_target),
      estimator_(estimator_settings(settings)) {}

uint64_t EventDrivenGroupCommit::compute_target(uint64_t rate, uint64_t latency_us,
                                                uint64_t min_batch, uint64_t max_batch) {
  return BatchEstimator::square_root_rule(rate, latency_us, min_batch, max_batch, 0);
}

uint64_t EventDrivenGroupCommit::recompute_target_locked() {
  target_ = estimator_.target();
  return target_;
}

uint64_t EventDrivenGroupCommit::target_batch_size() const {
  lirndb_core::MutexLock g(queue_mu_);
  return target_;
}

void EventDrivenGroupCommit::set_estimates(uint64_t rate, uint64_t latency_us) {
  estimator_.set(rate, latency_us);
}

CommitResult EventDrivenGroupCommit::submit_and_wait(uint64_t txn_id) {
  Waiter w;
  enqueue(w, txn_id);
  return wait(w);
}

void EventDrivenGroupCommit::enqueue(Waiter& w, uint64_t txn_id) {
  w.txn_id = txn_id;
  lirndb_core::MutexLock g(queue_mu_);
  queue_.push_back(&w);
  uint64_t target = recompute_target_locked();
  if (queue_.size() >= target || flushes_running_ == 0) {
    lirndb_core::MutexLock c(w.mu);
    w.lead = true;
  }
}

CommitResult EventDrivenGroupCommit::wait(Waiter& w) {
  estimator_.note_arrival();
  const auto max_wait = std::chrono::microseconds(2 * settings_.max_wait_us);
  lirndb_core::UniqueLock lk(w.mu);
  while (!w.done) {
    if (w.lead) {
      w.lead = false;
      lk.unlock();
      flush_batch();
      lk.lock();
      continue;
    }
    if (w.cv.wait_for(lk.native(), max_wait) == std::cv_status::timeout && !w.done) {
      lk.unlock();
      flush_batch();
      lk.lock();
    }
  }
  return std::move(w.result);
}

void EventDrivenGroupCommit::flush_batch() {
  std::vector<Waiter*> batch;
  {
    lirndb_core::MutexLock g(queue_mu_);
    if (queue_.empty()) return;
    recompute_target_locked();
    size_t take = std::min<uint64_t>(queue_.size(), std::max<uint64_t>(settings_.max_batch, 1));
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    ++flushes_running_;
  }

  std::vector<uint64_t> ids;
  ids.reserve(batch.size());
  for (Waiter* p : batch) ids.push_back(p->txn_id);

  auto t0 = std::chrono::steady_clock::now();
  CommitResult outcome = callback_(ids);
  auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  estimator_.note_flush(elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed));
  flushes_.fetch_add(1, std::memory_order_relaxed);

  for (Waiter* p : batch) {
    lirndb_core::MutexLock g(p->mu);
    p->result = outcome;
    p->done = true;
    p->cv.notify_one();
  }

  // Hand the lead to the front waiter once no flush runs, so the commits that
  // queued up during this flush go out together without waiting for a timeout.
  lirndb_core::MutexLock g(queue_mu_);
  --flushes_running_;
  if (flushes_running_ == 0 && !queue_.empty()) {
    Waiter* front = queue_.front();
    lirndb_core::MutexLock c(front->mu);
    front->lead = true;
    front->cv.notify_one();
  }
}

EventDrivenGroupCommit::FlushCallback group_commit_flush_callback(std::shared_ptr<TxnWal> wal) {
  return [wal = std::move(wal)](const std::vector<uint64_t>& ids) -> CommitResult {
    for (uint64_t id : ids) {
      auto seq =
          wal->append_no_flush(TxnWalEntry::marker(lirndb_core::WalRecordType::TxnCommit, id));
      if (!seq.ok()) return std::move(seq).error();
    }
    // sync() flushes the writer first; concurrent batches share its fsync.
    LIRNDB_RETURN_IF_ERROR(wal->sync());
    return wall_clock_us();
  };
}

}  // namespace lirndb_storage

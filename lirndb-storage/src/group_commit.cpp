#include "lirndb-storage/src/group_commit.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_storage {

uint64_t wall_clock_us() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

uint64_t to_u64_saturating(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// One waiting committer. Lives on the waiter's stack: the waiter returns only
// after the flusher stored the result under mu, and the flusher never touches
// the cell after releasing mu.
struct EventDrivenGroupCommit::Pending {
  uint64_t txn_id;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;    // guarded by mu
  bool lead = false;    // guarded by mu: asked to lead the next batch
  CommitResult result;  // guarded by mu
};

EventDrivenGroupCommit::EventDrivenGroupCommit(GroupCommitSettings settings, FlushCallback callback)
    : settings_(settings),
      alpha_milli_(std::min<uint64_t>(to_u64_saturating(settings.alpha * 1000.0), 1000)),
      callback_(std::move(callback)),
      target_(settings.initial_target),
      arrival_rate_(settings.initial_rate),
      flush_latency_us_(settings.initial_latency_us) {}

uint64_t EventDrivenGroupCommit::compute_target(uint64_t rate, uint64_t latency_us,
                                                uint64_t min_batch, uint64_t max_batch) {
  double r = static_cast<double>(rate) / 1000.0;
  double l = static_cast<double>(latency_us) / 1000000.0;
  uint64_t n = to_u64_saturating(std::sqrt(2.0 * r * l));
  return std::min(max_batch, std::max(n, min_batch));
}

uint64_t EventDrivenGroupCommit::recompute_target_locked() {
  target_ = compute_target(arrival_rate_.load(std::memory_order_relaxed),
                           flush_latency_us_.load(std::memory_order_relaxed), settings_.min_batch,
                           settings_.max_batch);
  return target_;
}

uint64_t EventDrivenGroupCommit::target_batch_size() const {
  std::lock_guard<std::mutex> g(queue_mu_);
  return target_;
}

void EventDrivenGroupCommit::set_estimates(uint64_t rate, uint64_t latency_us) {
  arrival_rate_.store(rate, std::memory_order_relaxed);
  flush_latency_us_.store(latency_us, std::memory_order_relaxed);
}

CommitResult EventDrivenGroupCommit::submit_and_wait(uint64_t txn_id) {
  const uint64_t a = alpha_milli_;
  uint64_t now = wall_clock_us();
  uint64_t prev = last_submit_us_.exchange(now, std::memory_order_relaxed);
  if (prev != 0 && now > prev) {
    uint64_t d = now - prev;
    uint64_t inst = d > 1000000000ull ? 0 : 1000000000ull / d;
    uint64_t r = arrival_rate_.load(std::memory_order_relaxed);
    // (1000 - a) * r cannot overflow for any rate an arrival can produce
    // (at most 1e9 per 1000 s); the product with inst is bounded likewise.
    arrival_rate_.store(((1000 - a) * r + inst * a) / 1000, std::memory_order_relaxed);
  }

  Pending cell;
  cell.txn_id = txn_id;
  bool lead;
  {
    std::lock_guard<std::mutex> g(queue_mu_);
    queue_.push_back(&cell);
    uint64_t target = recompute_target_locked();
    lead = queue_.size() >= target || flushes_running_ == 0;
  }
  if (lead) flush_batch();

  const auto max_wait = std::chrono::microseconds(2 * settings_.max_wait_us);
  std::unique_lock<std::mutex> lk(cell.mu);
  while (!cell.done) {
    if (cell.lead) {
      cell.lead = false;
      lk.unlock();
      flush_batch();
      lk.lock();
      continue;
    }
    if (cell.cv.wait_for(lk, max_wait) == std::cv_status::timeout && !cell.done) {
      lk.unlock();
      flush_batch();
      lk.lock();
    }
  }
  return std::move(cell.result);
}

void EventDrivenGroupCommit::flush_batch() {
  std::vector<Pending*> batch;
  {
    std::lock_guard<std::mutex> g(queue_mu_);
    if (queue_.empty()) return;
    recompute_target_locked();
    size_t take = std::min<uint64_t>(queue_.size(), std::max<uint64_t>(settings_.max_batch, 1));
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    ++flushes_running_;
  }

  std::vector<uint64_t> ids;
  ids.reserve(batch.size());
  for (Pending* p : batch) ids.push_back(p->txn_id);

  auto t0 = std::chrono::steady_clock::now();
  CommitResult outcome = callback_(ids);
  auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  uint64_t e = elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed);
  const uint64_t a = alpha_milli_;
  uint64_t l = flush_latency_us_.load(std::memory_order_relaxed);
  flush_latency_us_.store(((1000 - a) * l + e * a) / 1000, std::memory_order_relaxed);
  flushes_.fetch_add(1, std::memory_order_relaxed);

  for (Pending* p : batch) {
    std::lock_guard<std::mutex> g(p->mu);
    p->result = outcome;
    p->done = true;
    p->cv.notify_one();
  }

  // Hand the lead to the front waiter once no flush runs, so the commits that
  // queued up during this flush go out together without waiting for a timeout.
  std::lock_guard<std::mutex> g(queue_mu_);
  --flushes_running_;
  if (flushes_running_ == 0 && !queue_.empty()) {
    Pending* front = queue_.front();
    std::lock_guard<std::mutex> c(front->mu);
    front->lead = true;
    front->cv.notify_one();
  }
}

EventDrivenGroupCommit::FlushCallback group_commit_flush_callback(std::shared_ptr<TxnWal> wal) {
  return [wal = std::move(wal)](const std::vector<uint64_t>& ids) -> CommitResult {
    for (uint64_t id : ids) {
      auto seq =
          wal->append_no_flush(TxnWalEntry::marker(lirndb_core::WalRecordType::TxnCommit, id));
      if (!seq.ok()) return CommitResult::failed(seq.error().to_string());
    }
    // sync() flushes the writer first; concurrent batches share its fsync.
    lirndb_core::Status s = wal->sync();
    if (!s.ok()) return CommitResult::failed(s.error().to_string());
    return CommitResult::committed(wall_clock_us());
  };
}

}  // namespace lirndb_storage

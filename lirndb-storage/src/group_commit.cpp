#include "lirndb-storage/src/group_commit.h"

#include <algorithm>
#include <chrono>

#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/futex_word.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_storage {

namespace {

constexpr uint32_t kWaiting = 0;
constexpr uint32_t kAsleep = 1;
constexpr uint32_t kLead = 2;
constexpr uint32_t kDone = 3;

// States of a waiter's offer.
constexpr uint32_t kNoOffer = 0;
constexpr uint32_t kOffered = 1;
constexpr uint32_t kRan = 2;
constexpr uint32_t kRefused = 3;

// Whether the wrapping counter `count` has reached `goal`.
bool reached(uint32_t count, uint32_t goal) {
  return static_cast<int32_t>(count - goal) >= 0;
}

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

CommitResult EventDrivenGroupCommit::submit_and_wait(uint64_t txn_id) {
  Waiter w;
  enqueue(w, txn_id);
  return wait(w);
}

void EventDrivenGroupCommit::signal(Waiter& w, uint32_t state) {
  // After a kDone store the waiter may return and its word go away at once:
  // the wake below only names the address, which at worst wakes a sleeper
  // elsewhere spuriously, and every futex sleeper rechecks its word.
  if (w.state.exchange(state, std::memory_order_acq_rel) == kAsleep) futex_wake(&w.state);
}

bool EventDrivenGroupCommit::Waiter::offer_when_durable(absl::FunctionRef<void()> fn) {
  offer_fn.emplace(fn);
  uint32_t s = kNoOffer;
  return offer.compare_exchange_strong(s, kOffered, std::memory_order_acq_rel);
}

bool EventDrivenGroupCommit::Waiter::ran_when_durable() const {
  return offer.load(std::memory_order_acquire) == kRan;
}

void EventDrivenGroupCommit::Waiter::run_offer() {
  uint32_t s = kNoOffer;
  if (offer.compare_exchange_strong(s, kRefused, std::memory_order_acq_rel)) return;
  if (s != kOffered) return;
  (*offer_fn)();
  // Seen by the waiter through its kDone, which is stored after this.
  offer.store(kRan, std::memory_order_relaxed);
}

void EventDrivenGroupCommit::enqueue(Waiter& w, uint64_t txn_id) {
  w.txn_id = txn_id;
  w.next = nullptr;
  lirndb_core::MutexLock g(queue_mu_);
  if (queue_back_ == nullptr) {
    queue_front_ = &w;
  } else {
    queue_back_->next = &w;
  }
  queue_back_ = &w;
  ++queued_;
  recompute_target_locked();
  const uint32_t arrived = arrivals_.fetch_add(1, std::memory_order_release) + 1;
  if (leader_ == nullptr && flushes_running_ == 0) {
    // Nothing is flushing, so nothing would hand this commit the lead.
    leader_ = &w;
    w.state.store(kLead, std::memory_order_relaxed);
  } else if (gathering_ && reached(arrived, gather_until_)) {
    futex_wake(&arrivals_);
  }
}

CommitResult EventDrivenGroupCommit::wait(Waiter& w) {
  estimator_.note_arrival();
  const auto max_wait = std::chrono::microseconds(2 * settings_.max_wait_us);
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  for (;;) {
    uint32_t s = w.state.load(std::memory_order_acquire);
    if (s == kDone) return std::move(w.result);
    if (s == kLead) {
      if (w.state.compare_exchange_strong(s, kWaiting, std::memory_order_acquire)) lead(w);
      continue;
    }
    if (s == kWaiting && !w.state.compare_exchange_strong(s, kAsleep, std::memory_order_acquire)) {
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline) {
      futex_wait(&w.state, kAsleep,
                 std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
      continue;
    }
    // Nobody reached this waiter in time: flush whatever is queued.
    s = kAsleep;
    if (!w.state.compare_exchange_strong(s, kWaiting, std::memory_order_acquire)) continue;
    Batch batch;
    {
      lirndb_core::MutexLock g(queue_mu_);
      if (queued_ != 0) batch = cut_locked();
    }
    if (batch.size != 0) flush(batch);
    deadline = std::chrono::steady_clock::now() + max_wait;
  }
}

void EventDrivenGroupCommit::lead(Waiter& w) {
  lirndb_core::UniqueLock lk(queue_mu_);
  if (leader_ != &w) return;  // a timed-out waiter took this batch
  if (gather_next_) {
    gather_next_ = false;
    const uint32_t start = arrivals_.load(std::memory_order_relaxed);
    const auto bound = std::chrono::microseconds(
        std::min<uint64_t>(estimator_.latency_us() / 4, settings_.max_wait_us));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    gathering_ = true;
    for (;;) {
      const uint32_t seen = arrivals_.load(std::memory_order_acquire);
      if (reached(seen, gather_until_) || leader_ != &w || queued_ >= settings_.max_batch) {
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      lk.unlock();
      futex_wait(&arrivals_, seen,
                 std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
      lk.lock();
    }
    gathering_ = false;
    last_gather_gained_ = arrivals_.load(std::memory_order_relaxed) != start;
    if (leader_ != &w) return;
  }
  const Batch batch = cut_locked();
  lk.unlock();
  flush(batch);
}

EventDrivenGroupCommit::Batch EventDrivenGroupCommit::cut_locked() {
  const size_t take = std::min<uint64_t>(queued_, std::max<uint64_t>(settings_.max_batch, 1));
  Batch batch{queue_front_, take};
  Waiter* last = nullptr;
  Waiter* p = queue_front_;
  for (size_t i = 0; i < take; ++i) {
    if (p == leader_) leader_ = nullptr;
    last = p;
    p = p->next;
  }
  if (last != nullptr) last->next = nullptr;
  queue_front_ = p;
  if (p == nullptr) queue_back_ = nullptr;
  queued_ -= take;
  ++flushes_running_;
  return batch;
}

namespace {

// The outcome of a batch whose flush ran out of memory: its text fits in
// the string itself, so making and copying it allocates nothing.
CommitResult out_of_memory() noexcept {
  return lirndb_core::LirnDBError::ResourceExhausted("out of memory");
}

}  // namespace

void EventDrivenGroupCommit::flush(Batch batch) {
  const auto t0 = std::chrono::steady_clock::now();
  CommitResult outcome = out_of_memory();
  try {
    outcome = callback_(BatchIds(batch.first, batch.size));
  } catch (...) {
    outcome = out_of_memory();
  }
  const auto t1 = std::chrono::steady_clock::now();
  // Those queued by now came during the flush; the members released below
  // come after them.
  const uint32_t arrived = arrivals_.load(std::memory_order_acquire);

  if (outcome.ok()) {
    for (Waiter* p = batch.first; p != nullptr; p = p->next) p->run_offer();
  }
  // Wake the members first: the sooner they return, the more of them the
  // next batch holds. A member may return as soon as it is signalled, so
  // its successor is read before.
  for (Waiter* p = batch.first; p != nullptr;) {
    Waiter* next = p->next;
    try {
      p->result = outcome;
    } catch (...) {
      p->result = out_of_memory();  // the error's text did not fit in memory
    }
    signal(*p, kDone);
    p = next;
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
  estimator_.note_flush(elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed));
  flushes_.fetch_add(1, std::memory_order_relaxed);

  lirndb_core::MutexLock g(queue_mu_);
  --flushes_running_;
  // The next leader waits for three quarters of the members just released,
  // unless the last gather found no one.
  const uint64_t company = batch.size > 1 ? (3 * batch.size + 3) / 4 : 0;
  if (company > 0 && last_gather_gained_) {
    gather_next_ = true;
    gather_until_ =
        arrived + static_cast<uint32_t>(std::min<uint64_t>(company, settings_.max_batch));
  } else {
    gather_next_ = false;
    last_gather_gained_ = true;
  }
  hand_off_locked();
}

void EventDrivenGroupCommit::hand_off_locked() {
  // The commits that queued during this flush go out together, without
  // waiting for a timeout.
  if (flushes_running_ != 0 || leader_ != nullptr || queue_front_ == nullptr) return;
  leader_ = queue_front_;
  signal(*leader_, kLead);
}

EventDrivenGroupCommit::FlushCallback group_commit_flush_callback(std::shared_ptr<TxnWal> wal) {
  return [wal = std::move(wal)](const EventDrivenGroupCommit::BatchIds& ids) -> CommitResult {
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

// EventDrivenGroupCommit: many committing threads share one log flush and
// fsync. There is no thread of its own: every committer enqueues its
// transaction id and either leads a flush itself or waits for one.
//
// One batch at a time. A batch is cut from the queue only when no flush is
// running, so it holds everyone who queued during the previous flush; a
// batch cut earlier would leave those who come a moment later to the next
// fsync. A committer that finds nothing flushing and no leader named leads
// at once (a lone committer never waits for company); otherwise the queue's
// front is named leader when the running flush ends.
//
// Gather. The members of the batch just flushed are likely to commit again
// at once. The next leader waits for them, bounded by arrivals: until the
// queue holds those queued during the flush plus three quarters of the
// members just released, and for at most a quarter of the smoothed flush
// latency (never more than the maximum wait). After a gather that gained no
// one, the next hand-off does not gather. A batch of one releases no
// company, so a single committer never waits.
//
// Wake-up. Each waiter sleeps on a futex word of its own; the flusher runs
// the members' offered work when the batch is durable, stores the outcome,
// then wakes only the waiters that sleep, before it does its own bookkeeping
// and names the next leader.
//
// Target. The square-root rule of a BatchEstimator over the smoothed arrival
// rate and flush latency, clamped to [min batch, max batch], is reported for
// the statistics. A batch takes every queued commit up to the maximum batch
// size.
//
// Outcome. Every member of a batch receives the callback's one outcome: the
// same timestamp, or the same error (kind and text).
//
// Order. Batches are cut from the front of the queue, so a caller that
// enqueues inside the section that assigns its commit timestamps gets its
// commit records written batch after batch in timestamp order: the fsync
// that covers a commit then covers every older one too.
//
// Liveness. A waiter that hears nothing for twice the maximum wait flushes
// whatever is queued itself, even while another flush runs.
//
// No allocation. The queue is a list threaded through the waiters (which
// live on their committers' stacks) and a batch is a piece cut off its
// front, so enqueue, the cut and the hand-off allocate nothing: a commit
// that has taken its timestamp cannot fail to join the queue, and every
// member of a cut batch is woken. A callback that throws all the same is
// the batch's failure (ResourceExhausted "out of memory").
//
// Thread-safety: submit_and_wait, enqueue and wait may be called from any number
// of threads at once; the accessors too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"
#include "lirndb-core/mutex.h"
#include "lirndb-core/result.h"
#include "lirndb-storage/src/batch_estimator.h"

namespace lirndb_storage {

class TxnWal;

// The result of flushing a batch: the wall-clock time of the flush (µs since
// the Unix epoch), or the error that failed it.
using CommitResult = lirndb_core::Result<uint64_t>;

struct GroupCommitSettings {
  uint64_t min_batch = 1;
  uint64_t max_batch = 1000;
  uint64_t max_wait_us = 10000;
  uint64_t latency_hint_us = 5000;  // carried as configured; not interpreted
  double alpha = 0.1;               // smoothing weight of both moving averages
  uint64_t initial_target = 10;
  uint64_t initial_rate = 100000;  // commits per 1000 seconds
  uint64_t initial_latency_us = 5000;
};

class EventDrivenGroupCommit {
 public:
  class BatchIds;
  // Called with the ids of one batch in queue order.
  using FlushCallback = std::function<CommitResult(const BatchIds& txn_ids)>;

  // One committer's place in the queue: made on the committer's stack, it
  // must outlive wait(). The flusher touches it only under its mutex and
  // never after storing the outcome.
  class Waiter {
   public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Offers fn to the flusher of this waiter's batch: once the batch is
    // durable, the flusher runs the offers of its members in queue order,
    // then wakes them. Call at most once, after enqueue and before wait;
    // the callable fn refers to must outlive wait(). False when the flusher
    // has already passed this waiter (the work is then the waiter's own);
    // fn must not throw.
    bool offer_when_durable(absl::FunctionRef<void()> fn);
    // After wait() returned success: whether the flusher ran the offer.
    bool ran_when_durable() const;

   private:
    friend class EventDrivenGroupCommit;
    // Runs the offer, if any; else refuses a later one. Flusher only.
    void run_offer();

    uint64_t txn_id = 0;
    Waiter* next = nullptr;  // behind it in the queue or its batch; under queue_mu_ until cut
    // kWaiting, kAsleep (the waiter sleeps on it), kLead (named leader) or
    // kDone (result is set; the flusher no longer touches the waiter).
    std::atomic<uint32_t> state{0};
    CommitResult result = uint64_t{0};  // written before state becomes kDone
    // kNoOffer, kOffered (offer_fn is set), kRan or kRefused.
    std::atomic<uint32_t> offer{0};
    std::optional<absl::FunctionRef<void()>> offer_fn;
  };

  // The ids of a batch, in queue order: a view of its waiters, valid during
  // the callback.
  class BatchIds {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = uint64_t;
      using difference_type = std::ptrdiff_t;
      using pointer = const uint64_t*;
      using reference = const uint64_t&;
      iterator() = default;
      explicit iterator(const Waiter* w) : w_(w) {}
      const uint64_t& operator*() const { return w_->txn_id; }
      iterator& operator++() {
        w_ = w_->next;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        w_ = w_->next;
        return old;
      }
      friend bool operator==(iterator a, iterator b) { return a.w_ == b.w_; }

     private:
      const Waiter* w_ = nullptr;
    };
    BatchIds(const Waiter* first, size_t size) : first_(first), size_(size) {}
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(); }
    size_t size() const { return size_; }

   private:
    const Waiter* first_;
    size_t size_;
  };

  EventDrivenGroupCommit(GroupCommitSettings settings, FlushCallback callback);
  EventDrivenGroupCommit(const EventDrivenGroupCommit&) = delete;
  EventDrivenGroupCommit& operator=(const EventDrivenGroupCommit&) = delete;

  // Blocks until the batch holding txn_id has been flushed; returns the
  // batch's outcome. The same as enqueue, then wait.
  CommitResult submit_and_wait(uint64_t txn_id);
  // Appends txn_id at the back of the queue; short, takes only the queue
  // mutex, so it may run inside the caller's timestamp section. Call wait()
  // on the same waiter afterwards, always.
  void enqueue(Waiter& w, uint64_t txn_id);
  // Leads a batch when enqueue found it due, else waits for the batch
  // holding the waiter to be flushed (leading one itself when handed the
  // lead or after twice the maximum wait); returns the batch's outcome.
  CommitResult wait(Waiter& w);

  // The batch target for given statistics: the square-root rule clamped to
  // [min_batch, max_batch] (the minimum while nothing is measured); rate in
  // commits per 1000 s.
  static uint64_t compute_target(uint64_t rate, uint64_t latency_us, uint64_t min_batch,
                                 uint64_t max_batch);

  uint64_t target_batch_size() const;
  uint64_t arrival_rate() const { return estimator_.rate(); }
  uint64_t flush_latency_us() const { return estimator_.latency_us(); }
  // Batches flushed so far (callback invocations).
  uint64_t flush_count() const { return flushes_.load(std::memory_order_relaxed); }

 private:
  // Tests set the estimates before a scenario
  // (tests/storage/support/group_commit_peer.h).
  friend class GroupCommitPeer;

  // A piece cut off the queue's front: `size` waiters linked from `first`,
  // the last one's next null.
  struct Batch {
    Waiter* first = nullptr;
    size_t size = 0;
  };

  // Leads when w is still the named leader: gathers, then flushes a batch.
  void lead(Waiter& w);
  // Takes a batch from the front of the queue and counts it as running.
  Batch cut_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mu_);
  // Flushes a cut batch, delivers its outcome and hands the lead on.
  void flush(Batch batch);
  // Names the queue's front leader when no flush runs and none is named.
  void hand_off_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mu_);
  uint64_t recompute_target_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mu_);
  // Sets w's state and wakes it if it sleeps.
  static void signal(Waiter& w, uint32_t state);

  const GroupCommitSettings settings_;
  const FlushCallback callback_;

  mutable lirndb_core::Mutex queue_mu_;
  // The queue, front to back through Waiter::next.
  Waiter* queue_front_ ABSL_GUARDED_BY(queue_mu_) = nullptr;
  Waiter* queue_back_ ABSL_GUARDED_BY(queue_mu_) = nullptr;
  size_t queued_ ABSL_GUARDED_BY(queue_mu_) = 0;
  uint64_t target_ ABSL_GUARDED_BY(queue_mu_);
  uint64_t flushes_running_ ABSL_GUARDED_BY(queue_mu_) = 0;
  Waiter* leader_ ABSL_GUARDED_BY(queue_mu_) = nullptr;  // named, batch not cut yet
  // Commits ever enqueued (wrapping). A gathering leader sleeps on it, and
  // enqueue wakes it once the count reaches gather_until_.
  std::atomic<uint32_t> arrivals_{0};
  // The next leader gathers until arrivals_ reaches gather_until_.
  bool gather_next_ ABSL_GUARDED_BY(queue_mu_) = false;
  uint32_t gather_until_ ABSL_GUARDED_BY(queue_mu_) = 0;
  bool gathering_ ABSL_GUARDED_BY(queue_mu_) = false;
  // Whether the last gather saw anyone arrive; after one that did not, the
  // next hand-off does not gather.
  bool last_gather_gained_ ABSL_GUARDED_BY(queue_mu_) = true;

  // Arrival rate and flush latency, weighted by alpha.
  BatchEstimator estimator_;
  std::atomic<uint64_t> flushes_{0};
};

// The callback that flushes a batch to the log: one commit record per id,
// the writer flushed to the file, then one (shared) fsync. Success carries
// the wall clock in µs.
EventDrivenGroupCommit::FlushCallback group_commit_flush_callback(std::shared_ptr<TxnWal> wal);

}  // namespace lirndb_storage

/*
 * Builds optimisation task records, ranks centroids by their distance to a query, and provides a
 * scheduler whose queue is closed from the start. The scheduler's constructor makes the channel,
 * ends its receiving side through a short-lived handle, and creates a cluster index without
 * centroids for larger sizes. While enabled, schedule_task() reaches the channel and returns its
 * refusal wrapped in a message of its own. accepting() gives the same answer from two atomics,
 * without taking the lock.
 */
#include "lirndb-index/src/optimization_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>

#include "lirndb-core/mutex.h"

namespace lirndb_index {

// ---------------------------------------------------------------------------
// Tasks.

RngOptimizationTask RngOptimizationTask::node_inserted(unsigned __int128 id, uint64_t level) {
  RngOptimizationTask t;
  t.kind = RngTaskKind::NodeInserted;
  t.insert_factors[0] = 0.8f;
  t.insert_factors[1] = 0.88f;
  t.node_id = id;
  t.layer = level;
  t.priority = 800;
  return t;
}

// The priority falls as the degree grows: 64 gives 1000000 / 64 = 15625, while 2000 gives 500.
RngOptimizationTask RngOptimizationTask::degree_exceeded(unsigned __int128 id, uint64_t degree) {
  RngOptimizationTask t;
  t.kind = RngTaskKind::DegreeExceeded;
  t.sizes[0] = degree;
  t.node_id = id;
  // A degree of 0 never exceeds a cap; guard the division anyway.
  t.priority = (degree == 0 || degree > 1000000) ? 0 : 1000000 / degree;
  return t;
}

RngOptimizationTask RngOptimizationTask::periodic(unsigned __int128 id) {
  RngOptimizationTask t;
  t.kind = RngTaskKind::Periodic;
  t.sizes[0] = 10;
  t.sizes[1] = 8;
  t.sizes[2] = 16;
  t.node_id = id;
  t.priority = 1000;
  return t;
}

RngOptimizationTask RngOptimizationTask::high_dimension(unsigned __int128 id, uint64_t dimension) {
  RngOptimizationTask t;
  t.kind = RngTaskKind::HighDimension;
  t.sizes[0] = dimension;
  t.node_id = id;
  t.priority = 500;
  return t;
}

// ---------------------------------------------------------------------------
// IVF.

std::vector<uint64_t> nearest_centroids(const std::vector<std::vector<float>>& centroids,
                                        std::span<const float> query, uint64_t nprobe) {
  std::vector<std::pair<uint64_t, float>> scored;
  scored.reserve(centroids.size());
  for (uint64_t r = 0; r < centroids.size(); ++r) {
    const std::vector<float>& c = centroids[r];
    const size_t n = std::min(query.size(), c.size());
    float sum = -0.0f;
    for (size_t j = 0; j < n; ++j) {
      const float d = query[j] - c[j];
      const float t = d * d;
      sum += t;
    }
    // The root keeps the order but can round two close sums to the same float, and such a tie goes
    // to the lower number; ranking by the bare sums could give another order.
    scored.emplace_back(r, std::sqrt(sum));
  }
  // Strictly smaller distances move ahead; NaN distances sort after every
  // number (keeping the comparison a strict weak order).
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
    // Distances NaN, 2, 1, 2 come out as centroids 2, 1, 3, 0.
    return !std::isnan(x.second) && (std::isnan(y.second) || x.second < y.second);
  });
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(nprobe, scored.size()));
  std::vector<uint64_t> out(keep);
  for (size_t i = 0; i < keep; ++i) out[i] = scored[i].first;
  return out;
}

IVFIndex::IVFIndex(uint64_t size, uint64_t nlist) : lists_(nlist), size_(size), nlist_(nlist) {
  centroids_.reserve(nlist);
}

std::vector<uint64_t> IVFIndex::search_clusters(std::span<const float> query,
                                                uint64_t nprobe) const {
  if (centroids_.empty()) return {};
  return nearest_centroids(centroids_, query, nprobe);
}

// ---------------------------------------------------------------------------
// Scheduler.

// An unbounded queue with one receiving end; once the receiver is gone every
// send fails.
struct RngOptimizationScheduler::Channel {
  lirndb_core::Mutex mu;
  std::deque<RngOptimizationTask> queue;
  bool receiver_alive ABSL_GUARDED_BY(mu) = true;
  std::atomic<bool> receiver_gone_seen{false};  // receiver_alive's negation, read without mu

  IndexStatus send(RngOptimizationTask task) {
    lirndb_core::MutexLock lock(mu);
    // Tested under the lock that closing also takes, so no task can slip in after the queue was
    // cleared.
    if (!receiver_alive) return IndexError{"sending on a closed channel"};
    // Tasks wait in order of arrival; their priority is not looked at here.
    queue.push_back(std::move(task));
    return {};
  }
};

namespace {

// Closes its channel's receiving end when it goes.
template <class Channel>
struct ReceiverHandle {
  // A reference of its own keeps the channel, and the mutex in it, alive until the destructor body
  // has released the lock. The type is a template parameter because the scheduler's private
  // Channel cannot be named at namespace scope.
  std::shared_ptr<Channel> channel;
  ~ReceiverHandle() {
    lirndb_core::MutexLock lock(channel->mu);
    channel->receiver_alive = false;
    channel->receiver_gone_seen.store(true, std::memory_order_release);
    channel->queue.clear();
  }
};

}  // namespace

RngOptimizationScheduler::RngOptimizationScheduler(uint64_t /*worker_count*/, uint64_t size)
    : sender_(std::make_shared<Channel>()),
      tasks_queued_(std::make_shared<std::atomic<uint64_t>>(0)),
      enabled_(std::make_shared<std::atomic<bool>>(true)) {
  // No worker is ever started, so the receiving end is dropped right here.
  { ReceiverHandle<Channel> receiver{sender_}; }
  if (size > 512) {
    // Size 513 gives 5, raised to 10; 5000 gives 50; 20000 gives 200, cut to 100.
    const uint64_t nlist = std::min<uint64_t>(std::max<uint64_t>(size / 100, 10), 100);
    ivf_ = std::make_shared<const IVFIndex>(size, nlist);
  }
}

RngOptimizationScheduler::~RngOptimizationScheduler() = default;

// A closed channel never reopens, so once the flag is seen every later send fails too. The acquire
// load pairs with the release store made on closing.
bool RngOptimizationScheduler::accepting() const {
  return enabled() && !sender_->receiver_gone_seen.load(std::memory_order_acquire);
}

IndexStatus RngOptimizationScheduler::schedule_task(RngOptimizationTask task) {
  if (!enabled()) return IndexError{"Scheduler is disabled"};
  IndexStatus sent = sender_->send(std::move(task));
  if (!sent.ok()) return IndexError{fmt::format("Failed to send task: {}", sent.error())};
  tasks_queued_->fetch_add(1, std::memory_order_relaxed);
  return {};
}

}  // namespace lirndb_index

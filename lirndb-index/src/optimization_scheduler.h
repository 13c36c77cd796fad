// The optimisation scheduler of an index and what it owns:
//  - RngOptimizationScheduler: a task queue that insertion feeds. Its
//    receiving end is closed while it is built and no worker exists, so every
//    task is refused; it also owns the (always empty) IVF cluster index.
//  - IVFIndex: cluster centroids with per-cluster id lists.
//
// Everything here is read-only after construction except the scheduler's
// atomics; all const operations may run on any number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lirndb-index/src/index_result.h"

namespace lirndb_index {

// ---------------------------------------------------------------------------
// Tasks.

enum class RngTaskKind : uint32_t {
  NodeInserted = 0,    // insert_factors = {0.8, 0.88}; priority 800
  DegreeExceeded = 1,  // sizes[0] = layer-0 degree; priority 1e6 / degree (0 above 1e6)
  Periodic = 2,        // sizes = {10, 8, 16}; priority 1000
  HighDimension = 3,   // sizes[0] = dimension; priority 500
};

struct RngOptimizationTask {
  RngTaskKind kind = RngTaskKind::NodeInserted;
  // The kind's parameters (see RngTaskKind); no part of the system reads
  // them. The two factors of NodeInserted:
  float insert_factors[2] = {0.0f, 0.0f};
  // The sizes of the other kinds: a degree, {10, 8, 16}, or a dimension.
  uint64_t sizes[3] = {0, 0, 0};
  unsigned __int128 node_id = 0;
  uint64_t layer = 0;  // the node's top level for NodeInserted, else 0
  uint64_t priority = 0;

  static RngOptimizationTask node_inserted(unsigned __int128 id, uint64_t level);
  static RngOptimizationTask degree_exceeded(unsigned __int128 id, uint64_t degree);
  static RngOptimizationTask periodic(unsigned __int128 id);
  static RngOptimizationTask high_dimension(unsigned __int128 id, uint64_t dimension);
};

// ---------------------------------------------------------------------------
// IVF.

// Up to nprobe centroid numbers, nearest first by Euclidean distance over the
// first min(len q, len centroid) elements (f32 fold from -0.0 in index
// order). Stable: a centroid moves ahead only when strictly nearer, so NaN
// distances never move ahead.
std::vector<uint64_t> nearest_centroids(const std::vector<std::vector<float>>& centroids,
                                        std::span<const float> query, uint64_t nprobe);

class IVFIndex {
 public:
  // Empty: no centroids (room for nlist), nlist empty id lists.
  IVFIndex(uint64_t size, uint64_t nlist);

  // nearest_centroids over this index's centroids; empty while it has none.
  std::vector<uint64_t> search_clusters(std::span<const float> query, uint64_t nprobe) const;

  uint64_t size() const { return size_; }
  uint64_t nlist() const { return nlist_; }
  const std::vector<std::vector<float>>& centroids() const { return centroids_; }
  const std::vector<std::vector<unsigned __int128>>& inverted_lists() const { return lists_; }

 private:
  std::vector<std::vector<float>> centroids_;
  std::vector<std::vector<unsigned __int128>> lists_;
  uint64_t size_;
  uint64_t nlist_;
};

// ---------------------------------------------------------------------------
// Scheduler.

class RngOptimizationScheduler {
 public:
  // `size` above 512 creates an IVF index with nlist = clamp(size / 100, 10,
  // 100). No worker is created; the queue's receiving end is closed before
  // this returns.
  RngOptimizationScheduler(uint64_t worker_count, uint64_t size);
  ~RngOptimizationScheduler();
  RngOptimizationScheduler(const RngOptimizationScheduler&) = delete;
  RngOptimizationScheduler& operator=(const RngOptimizationScheduler&) = delete;

  // "Scheduler is disabled" when disabled; otherwise sends the task, which
  // fails with "Failed to send task: sending on a closed channel" (the task
  // is dropped). Only an accepted task counts as queued.
  IndexStatus schedule_task(RngOptimizationTask task);

  // False when schedule_task would refuse any task (disabled, or the
  // receiving end is gone, as it always is): a caller that drops refusals
  // need not build its tasks.
  bool accepting() const;

  uint64_t tasks_queued() const { return tasks_queued_->load(std::memory_order_relaxed); }
  bool enabled() const { return enabled_->load(std::memory_order_relaxed); }
  // Absent unless the size exceeded 512.
  const std::shared_ptr<const IVFIndex>& ivf_index() const { return ivf_; }

 private:
  struct Channel;
  std::shared_ptr<Channel> sender_;
  std::shared_ptr<std::atomic<uint64_t>> tasks_queued_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::shared_ptr<const IVFIndex> ivf_;
};

}  // namespace lirndb_index

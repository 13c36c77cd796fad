// Optional optimisation machinery of an index:
//  - RngOptimizationScheduler: a task queue that insertion feeds. Its
//    receiving end is closed while it is built and no worker exists, so every
//    task is refused; it also owns the (always empty) IVF cluster index.
//  - IVFIndex: cluster centroids with per-cluster id lists.
//  - ProductQuantizationCodebook: k-means centroids per sub-space, with
//    encoding and asymmetric query tables, and the index's PQ distance.
//
// Everything here is read-only after construction except the scheduler's
// atomics; all const operations may run on any number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lirndb-index/src/index_result.h"
#include "lirndb-index/src/simd_distance.h"
#include "lirndb-index/src/vector_quantized.h"

namespace lirndb_index {

// ---------------------------------------------------------------------------
// Tasks.

enum class RngTaskKind : uint32_t {
  NodeInserted = 0,    // params_f32 = {0.8, 0.88}; priority 800
  DegreeExceeded = 1,  // params_u64[0] = layer-0 degree; priority 1e6 / degree (0 above 1e6)
  Periodic = 2,        // params_u64 = {10, 8, 16}; priority 1000
  HighDimension = 3,   // params_u64[0] = dimension; priority 500
};

struct RngOptimizationTask {
  RngTaskKind kind = RngTaskKind::NodeInserted;
  float params_f32[2] = {0.0f, 0.0f};
  uint64_t params_u64[3] = {0, 0, 0};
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

// ---------------------------------------------------------------------------
// Product quantization.

// m sub-spaces of width w = dim / m, each with k = 2^bits centroids. A code is
// m bytes, byte i the nearest centroid of sub-space i. Invariants: m >= 1,
// bits <= 8 (so a centroid number fits its byte), centroids hold m * k * w
// floats, segment-major then centroid-major.
class ProductQuantizationCodebook {
 public:
  // K-means in each sub-space: centroid r starts as sub-vector floor(r*n/k);
  // up to 50 iterations of assign (squared distance from +0.0 in index
  // order, strictly smaller wins, ties to the lower number) then recompute
  // (mean in point order; an empty cluster becomes zero); stops early when no
  // point changes cluster. Errors:
  //   "No training vectors provided"
  //   "Number of segments must be at least 1"
  //   "Bits per code must be at most 8, got {}"
  //   "Dimension {} not divisible by segments {}"
  //   "Training vector {} has dimension {}, expected {}"
  //   "Not enough data points ({}) for {} clusters"
  static IndexResult<ProductQuantizationCodebook> train(
      std::span<const std::span<const float>> vectors, uint64_t num_segments, uint64_t bits);
  static IndexResult<ProductQuantizationCodebook> train(
      const std::vector<std::vector<float>>& vectors, uint64_t num_segments, uint64_t bits);

  // The code of `vector`; empty when its length is not dimension().
  std::vector<uint8_t> quantize(std::span<const float> vector) const;
  // m rows of k squared distances (row-major, m * k floats) between the
  // query's sub-vectors and the centroids; empty when the query's length is
  // not dimension().
  std::vector<float> build_query_table(std::span<const float> query) const;

  uint64_t num_segments() const { return num_segments_; }
  uint64_t bits() const { return bits_; }
  uint64_t num_centroids() const { return uint64_t{1} << bits_; }
  uint64_t segment_width() const { return segment_width_; }
  uint64_t dimension() const { return num_segments_ * segment_width_; }
  // Centroid r of segment s (segment_width() floats); empty when out of range.
  std::span<const float> centroid(uint64_t segment, uint64_t r) const;

 private:
  ProductQuantizationCodebook() = default;

  std::vector<float> centroids_;
  uint64_t num_segments_ = 0;
  uint64_t bits_ = 0;
  uint64_t segment_width_ = 0;
};

// The index's PQ distance between a query-side vector a and a stored vector
// b (what HnswIndex::calculate_distance_pq computes once a codebook is
// trained). d2 = sum over segments of table[i][code(b)[i]], from +0.0.
//   Euclidean: sqrt(d2).
//   Cosine: 1 - ((|a|^2 - d2) + |b|^2) / (2 |a| |b|), 1.0 when a norm < 1e-10.
//   DotProduct (any other byte): the exact index_distance, -(a.b); the square
//     root of d2 would rank farther vectors as closer.
// Falls back to index_distance(metric, a, b) when `codebook` is null, either
// operand is not F32, or a length differs from the codebook's dimension.
float index_distance_pq(DistanceMetric metric, const ProductQuantizationCodebook* codebook,
                        const QuantizedVector& a, const QuantizedVector& b);

}  // namespace lirndb_index

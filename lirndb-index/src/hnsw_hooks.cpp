// HnswIndex: the pieces that feed the optimisation scheduler and use product
// quantization, and the bulk-build mask hooks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/hnsw_internal.h"
#include "lirndb-index/src/optimization.h"

namespace lirndb_index {

// Three groups of members share little beyond the index itself, each with its own lock. Inserts
// queue tasks on the scheduler under scheduler_mu_, and searches of wide vectors read that
// scheduler's IVF lists under the same lock, falling back to the graph when these yield too
// little. Training builds a codebook from stored vectors and publishes it under pq_mu_, after
// which quantized distances use it; until then they take the ordinary path. The connect mask is a
// shared pointer swapped and copied under connect_mask_mu_.
std::shared_ptr<RngOptimizationScheduler> make_scheduler(const HnswConfig& config) {
  return std::make_shared<RngOptimizationScheduler>(4, config.ef_construction);
}

void HnswIndex::schedule_insert_tasks(VectorId id, uint32_t level) {
  std::unique_lock<std::shared_mutex> lock(scheduler_mu_);
  if (!scheduler_) return;
  // Refusals are expected (nothing consumes the queue) and dropped.
  (void)scheduler_->schedule_task(RngOptimizationTask::node_inserted(id, level));
  // The degree task needs the node's current layer-0 list, so it is skipped when the id no longer
  // maps to a node.
  if (auto current = nodes_.find(id)) {
    if (const HnswNode* n = node(*current)) {
      const uint32_t degree = neighbors(*n, 0).size();
      if (degree > config_.max_connections_layer0)
        (void)scheduler_->schedule_task(RngOptimizationTask::degree_exceeded(id, degree));
    }
  }
  const size_t count = len();
  // The first periodic task comes at 1100 entries: 1000 is a multiple of 100 but not above 1000.
  if (count % 100 == 0 && len() > 1000)
    (void)scheduler_->schedule_task(RngOptimizationTask::periodic(id));
  if (dimension_ > 512)
    (void)scheduler_->schedule_task(RngOptimizationTask::high_dimension(id, dimension_));
}

// nullopt means the lists cannot answer and the caller must search another way; a returned vector,
// even an empty one, is an answer.
std::optional<std::vector<SearchHit>> HnswIndex::ivf_candidates(std::span<const float> raw_query,
                                                                const float* query,
                                                                uint64_t k) const {
  if (dimension_ < 513) return std::nullopt;
  std::shared_lock<std::shared_mutex> lock(scheduler_mu_);
  if (!scheduler_ || !scheduler_->ivf_index()) return std::nullopt;
  const IVFIndex& ivf = *scheduler_->ivf_index();
  const uint64_t ef = ef_search();
  // One cluster per 50 of ef, held to 2..10: ef 50 gives 2, ef 200 gives 4, ef 1000 gives 10.
  const uint64_t nprobe = std::min<uint64_t>(std::max<uint64_t>(ef / 50, 2), 10);
  std::vector<VectorId> ids;
  for (uint64_t c : ivf.search_clusters(raw_query, nprobe)) {
    if (c >= ivf.inverted_lists().size()) continue;
    const auto& list = ivf.inverted_lists()[c];
    ids.insert(ids.end(), list.begin(), list.end());
  }
  // Fewer than 2 * ef candidates (always, while nothing fills the lists):
  // the graph answers. 2 * ef saturates instead of wrapping.
  const uint64_t wanted = ef > UINT64_MAX / 2 ? UINT64_MAX : 2 * ef;
  if (ids.size() < wanted) return std::nullopt;
  // The ids are copied by now, so measuring does not hold up inserts waiting for the exclusive
  // lock; ivf must not be used past this point.
  lock.unlock();
  std::vector<SearchHit> hits;
  std::vector<float> wide(precision_ == Precision::F32 ? 0 : dimension_);
  for (VectorId id : ids) {
    const auto dense = nodes_.find(id);
    const HnswNode* n = dense ? node(*dense) : nullptr;
    // An id without a node is dropped after the count check above, so fewer hits than ids can
    // remain.
    if (n == nullptr) continue;
    const float* v = node_f32(*n, wide.data());
    const float dot = CACHED_KERNEL().dot_product({query, dimension_}, {v, dimension_});
    float d;
    switch (config_.metric) {
      case DistanceMetric::Cosine:
        d = 1.0f - dot;
        break;
      case DistanceMetric::Euclidean:
        // For unit-length vectors the squared distance is 2 - 2 * dot: a dot of 0.5 gives a
        // distance of 1.
        d = std::sqrt(2.0f - (dot + dot));
        break;
      default:
        // Negated so that a larger dot product sorts as nearer.
        d = -dot;
    }
    hits.push_back({id, d});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return total_less(a.distance, b.distance);
  });
  if (hits.size() > k) hits.resize(static_cast<size_t>(k));
  return hits;
}

float HnswIndex::calculate_distance_pq(const QuantizedVector& a, const QuantizedVector& b) const {
  // The acquire load pairs with the release store in train_product_quantization: whoever sees true
  // also finds the codebook set.
  if (!pq_trained_.load(std::memory_order_acquire)) return calculate_distance(a, b);
  std::shared_lock<std::shared_mutex> lock(pq_mu_);
  return index_distance_pq(config_.metric, pq_codebook_.get(), a, b);
}

// Disabled PQ counts as success and leaves everything untouched. Only F32 indexes gather training
// vectors; with another precision the set stays empty and the call ends in the "0 < 1000" error.
IndexStatus HnswIndex::train_product_quantization() {
  const RngOptimizationConfig& rc = config_.rng_config;
  if (!rc.enable_pq) return {};
  std::vector<std::vector<float>> training;
  if (precision_ == Precision::F32) {
    const uint64_t slots = vector_count();
    const uint64_t wanted = std::min<uint64_t>(rc.pq_train_threshold, slots);
    training.reserve(static_cast<size_t>(wanted));
    // Takes vectors in dense-number order, skipping gaps, until the threshold is met.
    for (uint64_t s = 0; s < slots && training.size() < rc.pq_train_threshold; ++s) {
      const HnswNode* n = node(static_cast<InternalId>(s));
      if (n == nullptr) continue;
      const auto* v = static_cast<const float*>(vector_data(n->vector_slot));
      if (v != nullptr) training.emplace_back(v, v + dimension_);
    }
  }
  if (training.size() < 1000)
    return IndexError{fmt::format("Insufficient training vectors: {} < 1000", training.size())};
  auto codebook = ProductQuantizationCodebook::train(training, rc.pq_segments, rc.pq_bits);
  if (!codebook.ok()) return IndexError{codebook.error()};
  {
    // Training ran without the lock; only the pointer swap excludes readers.
    std::unique_lock<std::shared_mutex> lock(pq_mu_);
    pq_codebook_ = std::make_shared<const ProductQuantizationCodebook>(std::move(codebook).value());
  }
  pq_trained_.store(true, std::memory_order_release);
  std::fputs(fmt::format("PQ codebook trained: {} segments, {} bits, {} training vectors\n",
                         rc.pq_segments, rc.pq_bits, training.size())
                 .c_str(),
             stdout);
  return {};
}

void HnswIndex::set_connect_mask(std::shared_ptr<ConnectMask> mask) {
  std::unique_lock<std::shared_mutex> lock(connect_mask_mu_);
  connect_mask_ = std::move(mask);
}

// Returns its own reference, so a caller's mask stays alive if set_connect_mask replaces it
// meanwhile.
std::shared_ptr<HnswIndex::ConnectMask> HnswIndex::connect_mask() const {
  std::shared_lock<std::shared_mutex> lock(connect_mask_mu_);
  return connect_mask_;
}

}  // namespace lirndb_index

// HnswIndex: the optimisation scheduler it feeds on every insert, and the
// probe of the scheduler's IVF index before a high-dimensional graph search.
#include <algorithm>
#include <cmath>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/hnsw_internal.h"
#include "lirndb-index/src/optimization_scheduler.h"

namespace lirndb_index {

std::shared_ptr<RngOptimizationScheduler> make_scheduler(const HnswConfig& config) {
  return std::make_shared<RngOptimizationScheduler>(4, config.ef_construction);
}

void HnswIndex::schedule_insert_tasks(VectorId id, uint32_t level) {
  // Refusals are dropped, so nothing is built while the scheduler refuses
  // every task (which it always does: no worker ever receives). The
  // scheduler is never replaced, so no lock guards it; the channel has its
  // own.
  if (!scheduler_ || !scheduler_->accepting()) return;
  (void)scheduler_->schedule_task(RngOptimizationTask::node_inserted(id, level));
  if (auto current = nodes_.find(id)) {
    if (const HnswNode* n = node(*current)) {
      const uint32_t degree = neighbors(*n, 0).size();
      if (degree > config_.max_connections_layer0)
        (void)scheduler_->schedule_task(RngOptimizationTask::degree_exceeded(id, degree));
    }
  }
  const size_t count = len();
  if (count % 100 == 0 && len() > 1000)
    (void)scheduler_->schedule_task(RngOptimizationTask::periodic(id));
  if (dimension_ > 512)
    (void)scheduler_->schedule_task(RngOptimizationTask::high_dimension(id, dimension_));
}

std::optional<std::vector<SearchHit>> HnswIndex::ivf_candidates(std::span<const float> raw_query,
                                                                const float* query,
                                                                uint64_t k) const {
  if (dimension_ < 513) return std::nullopt;
  if (!scheduler_ || !scheduler_->ivf_index()) return std::nullopt;
  const IVFIndex& ivf = *scheduler_->ivf_index();
  const uint64_t ef = ef_search();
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
  std::vector<SearchHit> hits;
  std::vector<float> wide(precision_ == Precision::F32 ? 0 : dimension_);
  for (VectorId id : ids) {
    const auto dense = nodes_.find(id);
    const HnswNode* n = dense ? node(*dense) : nullptr;
    if (n == nullptr) continue;
    const float* v = node_f32(*n, wide.data());
    const float dot = CACHED_KERNEL().dot_product({query, dimension_}, {v, dimension_});
    float d;
    switch (config_.metric) {
      case DistanceMetric::Cosine:
        d = 1.0f - dot;
        break;
      case DistanceMetric::Euclidean:
        d = std::sqrt(2.0f - (dot + dot));
        break;
      default:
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

}  // namespace lirndb_index

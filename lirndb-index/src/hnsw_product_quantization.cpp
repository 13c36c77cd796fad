// HnswIndex: training its product-quantization codebook and the PQ distance
// its layer searches use once the codebook exists.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/hnsw_internal.h"
#include "lirndb-index/src/product_quantization.h"

namespace lirndb_index {

float HnswIndex::calculate_distance_pq(const QuantizedVector& a, const QuantizedVector& b) const {
  if (!pq_trained_.load(std::memory_order_acquire)) return calculate_distance(a, b);
  return index_distance_pq(config_.metric, pq_codebook_.load(std::memory_order_acquire), a, b);
}

float HnswIndex::pq_distance(const float* a, const float* b) const {
  return index_distance_pq_f32(config_.metric, pq_codebook_.load(std::memory_order_acquire), a, b,
                               static_cast<size_t>(dimension_));
}

IndexStatus HnswIndex::train_product_quantization() {
  const RngOptimizationConfig& rc = config_.rng_config;
  if (!rc.enable_pq) return {};
  std::vector<std::vector<float>> training;
  if (precision_ == Precision::F32) {
    const uint64_t slots = vector_count();
    const uint64_t wanted = std::min<uint64_t>(rc.pq_train_threshold, slots);
    training.reserve(static_cast<size_t>(wanted));
    // Slots are taken `step` apart, the gaps filled on later sweeps: a bulk
    // batch places rows near in space at nearby numbers, so the first slots
    // alone would be one region of the data, not a sample of it.
    const uint64_t step = wanted == 0 ? 1 : std::max<uint64_t>(1, slots / wanted);
    for (uint64_t offset = 0; offset < step && training.size() < wanted; ++offset) {
      for (uint64_t s = offset; s < slots && training.size() < wanted; s += step) {
        const HnswNode* n = node(static_cast<InternalId>(s));
        if (n == nullptr) continue;
        const auto* v = static_cast<const float*>(vector_data(n->vector_slot));
        if (v != nullptr) training.emplace_back(v, v + dimension_);
      }
    }
  }
  if (training.size() < 1000)
    return IndexError{fmt::format("Insufficient training vectors: {} < 1000", training.size())};
  auto codebook = ProductQuantizationCodebook::train(training, rc.pq_segments, rc.pq_bits);
  if (!codebook.ok()) return IndexError{codebook.error()};
  {
    lirndb_core::MutexLock lock(pq_mu_);
    pq_codebooks_.push_back(
        std::make_shared<const ProductQuantizationCodebook>(std::move(codebook).value()));
    pq_codebook_.store(pq_codebooks_.back().get(), std::memory_order_release);
  }
  pq_trained_.store(true, std::memory_order_release);
  std::fputs(fmt::format("PQ codebook trained: {} segments, {} bits, {} training vectors\n",
                         rc.pq_segments, rc.pq_bits, training.size())
                 .c_str(),
             stdout);
  return {};
}

}  // namespace lirndb_index

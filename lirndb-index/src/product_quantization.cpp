/*
 * Trains k-means centroids per segment, encodes vectors against them and estimates distances from
 * the result. Training gathers one segment of the vectors at a time into a dense buffer, runs
 * k-means on it and writes the centroids into one flat array. Encoding, query tables and distances
 * then index that array by segment and centroid. Encoding and distance share one nearest-centroid
 * search, so the centroid picked on the fly matches the stored byte. The distance functions
 * compare lengths before they reach the raw-pointer code, which checks nothing itself, and fall
 * back to the exact distance on a mismatch.
 */
#include "lirndb-index/src/product_quantization.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace lirndb_index {

namespace {

// Squared distance summed in index order from +0.0.
inline float SquaredDistance(const float* p, const float* c, size_t w) {
  float sum = 0.0f;
  for (size_t j = 0; j < w; ++j) {
    const float d = p[j] - c[j];
    const float t = d * d;
    sum += t;
  }
  return sum;
}

// Number of the nearest of k centroids (w floats each); the running best
// starts at +inf and is replaced only by a strictly smaller distance.
inline uint64_t Nearest(const float* point, const float* centroids, uint64_t k, size_t w) {
  float best = std::numeric_limits<float>::infinity();
  uint64_t best_r = 0;
  for (uint64_t r = 0; r < k; ++r) {
    const float d = SquaredDistance(point, centroids + r * w, w);
    // NaN and infinite distances fail this test, so a point with no finite distance to a centroid
    // gets number 0.
    if (d < best) {
      best = d;
      best_r = r;
    }
  }
  return best_r;
}

// K-means over n points of width w (row-major in `points`), k centroids
// written to `out` (k * w floats).
void KMeans(const std::vector<float>& points, size_t n, size_t w, uint64_t k, float* out) {
  for (uint64_t r = 0; r < k; ++r) {
    // Spreads the starting centroids evenly over the points: with n = 1000 and k = 256, r = 3
    // takes point 3000 / 256 = 11. The product is formed in 128 bits so it cannot wrap, and since
    // train() ensures n >= k, the chosen indices are distinct.
    const size_t src = static_cast<size_t>((static_cast<unsigned __int128>(r) * n) / k);
    std::copy_n(points.data() + src * w, w, out + r * w);
  }
  std::vector<uint32_t> assign(n, 0);
  std::vector<uint32_t> counts(k);
  constexpr int kMaxIterations = 50;
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    std::atomic<bool> changed{false};
    // Each point's assignment is independent, so the parallel pass gives the
    // sequential result. Isolated: the caller may hold the index's locks.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 256), [&](const auto& range) {
        bool local_changed = false;
        for (size_t p = range.begin(); p != range.end(); ++p) {
          // The centroids in out are only read during this pass and each range writes its own
          // elements of assign, so the ranges need no lock.
          const uint32_t c = static_cast<uint32_t>(Nearest(points.data() + p * w, out, k, w));
          if (c != assign[p]) {
            assign[p] = c;
            local_changed = true;
          }
        }
        // The flag is stored at most once per range to keep threads off the shared atomic. Relaxed
        // order is enough because parallel_for finishes its ranges before the load below.
        if (local_changed) changed.store(true, std::memory_order_relaxed);
      });
    });
    // Leaving before the recompute keeps the centroids against which the current assignment was
    // made.
    if (!changed.load()) break;
    // The sums are built in place in out, so the old centroids must be cleared first; the
    // assignment no longer needs them.
    std::fill(out, out + k * w, 0.0f);
    std::fill(counts.begin(), counts.end(), 0u);
    // This stays sequential because float addition depends on order: adding in point order gives
    // the same centroids on each run.
    for (size_t p = 0; p < n; ++p) {
      const uint32_t c = assign[p];
      ++counts[c];
      float* centroid = out + size_t{c} * w;
      const float* point = points.data() + p * w;
      for (size_t j = 0; j < w; ++j) centroid[j] += point[j];
    }
    for (uint64_t r = 0; r < k; ++r) {
      // Skipping an empty cluster avoids 0 / 0, which would fill the centroid with NaN; it keeps
      // the zeros from the fill above.
      if (counts[r] == 0) continue;
      const float count = static_cast<float>(counts[r]);
      for (size_t j = 0; j < w; ++j) out[r * w + j] /= count;
    }
  }
}

}  // namespace

IndexResult<ProductQuantizationCodebook> ProductQuantizationCodebook::train(
    std::span<const std::span<const float>> vectors, uint64_t num_segments, uint64_t bits) {
  if (vectors.empty()) return IndexError{"No training vectors provided"};
  if (num_segments == 0) return IndexError{"Number of segments must be at least 1"};
  // One byte holds a centroid number, so more than 2^8 centroids would alias.
  if (bits > 8) return IndexError{fmt::format("Bits per code must be at most 8, got {}", bits)};
  const size_t dim = vectors[0].size();
  // The zero check above must come first, since a modulo by zero is undefined.
  if (dim % num_segments != 0) {
    return IndexError{fmt::format("Dimension {} not divisible by segments {}", dim, num_segments)};
  }
  // The gathering loop below reads dim floats from each vector without a bounds check, so one
  // short vector would be read past its end.
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != dim) {
      return IndexError{fmt::format("Training vector {} has dimension {}, expected {}", i,
                                    vectors[i].size(), dim)};
    }
  }
  // bits is at most 8 here, so the shift is defined and k lies between 1 and 256.
  const uint64_t k = uint64_t{1} << bits;
  const size_t n = vectors.size();
  if (n < k) return IndexError{fmt::format("Not enough data points ({}) for {} clusters", n, k)};

  ProductQuantizationCodebook book;
  book.num_segments_ = num_segments;
  book.bits_ = bits;
  book.segment_width_ = dim / num_segments;
  const size_t w = book.segment_width_;
  // With 4 segments, k = 8 and w = 2 this is 64 floats, and segment 2 starts at 2 * 8 * 2 = 32.
  book.centroids_.assign(num_segments * k * w, 0.0f);
  std::vector<float> points(n * w);
  for (uint64_t s = 0; s < num_segments; ++s) {
    for (size_t p = 0; p < n; ++p) {
      std::copy_n(vectors[p].data() + s * w, w, points.data() + p * w);
    }
    KMeans(points, n, w, k, book.centroids_.data() + s * k * w);
  }
  return book;
}

IndexResult<ProductQuantizationCodebook> ProductQuantizationCodebook::train(
    const std::vector<std::vector<float>>& vectors, uint64_t num_segments, uint64_t bits) {
  // The spans point into the caller's vectors, so the floats are not copied here.
  std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
  return train(std::span<const std::span<const float>>(spans), num_segments, bits);
}

std::span<const float> ProductQuantizationCodebook::centroid(uint64_t segment, uint64_t r) const {
  if (segment >= num_segments_ || r >= num_centroids()) return {};
  const size_t w = segment_width_;
  return {centroids_.data() + (segment * num_centroids() + r) * w, w};
}

std::vector<uint8_t> ProductQuantizationCodebook::quantize(std::span<const float> vector) const {
  if (vector.size() != dimension()) return {};
  const uint64_t k = num_centroids();
  const size_t w = segment_width_;
  std::vector<uint8_t> code(num_segments_);
  for (uint64_t i = 0; i < num_segments_; ++i) {
    code[i] =
        static_cast<uint8_t>(Nearest(vector.data() + i * w, centroids_.data() + i * k * w, k, w));
  }
  return code;
}

std::vector<float> ProductQuantizationCodebook::build_query_table(
    std::span<const float> query) const {
  if (query.size() != dimension()) return {};
  const uint64_t k = num_centroids();
  const size_t w = segment_width_;
  std::vector<float> table(num_segments_ * k);
  for (uint64_t i = 0; i < num_segments_; ++i) {
    const float* sub = query.data() + i * w;
    for (uint64_t r = 0; r < k; ++r) {
      table[i * k + r] = SquaredDistance(sub, centroids_.data() + (i * k + r) * w, w);
    }
  }
  return table;
}

// Both pointers must give dimension() readable floats. Only b is replaced by its nearest
// centroids; a enters exactly, so swapping the arguments can change the result.
float ProductQuantizationCodebook::asymmetric_squared(const float* a, const float* b) const {
  const uint64_t k = num_centroids();
  const size_t w = segment_width_;
  float d2 = 0.0f;
  for (uint64_t i = 0; i < num_segments_; ++i) {
    const float* segment = centroids_.data() + i * k * w;
    // The byte quantize() stores: bits <= 8, so the number fits unchanged.
    const uint64_t r = static_cast<uint8_t>(Nearest(b + i * w, segment, k, w));
    d2 += SquaredDistance(a + i * w, segment + r * w, w);
  }
  return d2;
}

float index_distance_pq(DistanceMetric metric, const ProductQuantizationCodebook* codebook,
                        const QuantizedVector& a, const QuantizedVector& b) {
  if (codebook == nullptr || !a.is_f32() || !b.is_f32() || a.size() != codebook->dimension() ||
      b.size() != codebook->dimension()) {
    return index_distance(metric, a, b);
  }
  return index_distance_pq_f32(metric, codebook, a.f32().data(), b.f32().data(), a.size());
}

float index_distance_pq_f32(DistanceMetric metric, const ProductQuantizationCodebook* codebook,
                            const float* a, const float* b, size_t n) {
  if (codebook == nullptr || n != codebook->dimension()) return index_distance_f32(metric, a, b, n);
  // For DotProduct the PQ estimate -sqrt(d2) would order farther vectors as
  // closer; the exact distance is used instead.
  if (metric != DistanceMetric::Cosine && metric != DistanceMetric::Euclidean) {
    return index_distance_f32(metric, a, b, n);
  }
  const float d2 = codebook->asymmetric_squared(a, b);
  // Returning here spares the Euclidean case the two norm passes below.
  if (metric == DistanceMetric::Euclidean) return std::sqrt(d2);

  auto squared_norm = [n](const float* v) {
    float sum = -0.0f;
    for (size_t i = 0; i < n; ++i) {
      const float t = v[i] * v[i];
      sum += t;
    }
    return sum;
  };
  const float aa = squared_norm(a);
  const float bb = squared_norm(b);
  const float na = std::sqrt(aa);
  const float nb = std::sqrt(bb);
  // Dividing by a zero or tiny norm would give NaN or a huge value.
  if (na < kMinNorm || nb < kMinNorm) return 1.0f;
  // From |a-b|^2 = aa - 2ab + bb, the dot product is (aa - d2 + bb) / 2. With aa = 25, bb = 9 and
  // d2 = 16 this gives 1 - 18 / (2 * 5 * 3) = 0.4. It is an estimate, as d2 is measured to b's
  // centroids while bb is the norm of b itself.
  return 1.0f - ((aa - d2) + bb) / (2.0f * na * nb);
}

}  // namespace lirndb_index

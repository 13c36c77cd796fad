// Product quantization: a codebook of k-means centroids per sub-space, with
// encoding and asymmetric query tables, and the index's PQ distance.
//
// A codebook is read-only once trained; every const operation may run on any
// number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lirndb-index/src/index_result.h"
#include "lirndb-index/src/simd_distance.h"
#include "lirndb-index/src/vector_quantized.h"

namespace lirndb_index {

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

  // The asymmetric squared distance between a query-side vector a and a
  // stored vector b (dimension() floats each): the sum over segments, from
  // +0.0 in segment order, of build_query_table(a)'s entry for quantize(b)'s
  // byte. Equal to that sum bit for bit, and allocates nothing.
  float asymmetric_squared(const float* a, const float* b) const;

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
// index_distance_pq of two F32 vectors of n elements each, on raw pointers:
// the same value, without allocating (the graph's layer searches call it
// once per distance). Falls back to index_distance_f32 where
// index_distance_pq falls back to index_distance.
float index_distance_pq_f32(DistanceMetric metric, const ProductQuantizationCodebook* codebook,
                            const float* a, const float* b, size_t n);

}  // namespace lirndb_index

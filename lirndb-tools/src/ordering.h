// Locality ordering of the vectors of a bulk build: rows that lie close in
// space are made close in insertion order. Only the insertion order changes;
// every vector keeps its id.
//
// Vectors are n rows of `dim` f32 values in one buffer (row i at i * dim).
// A permutation lists every row number 0..n-1 once; new position p holds old
// row perm[p]. Randomness comes from the caller's generator (by default the
// calling thread's, seeded from the operating system); the parallel passes
// run on the process-wide pool and only read the direction or centroids.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace lirndb_tools {

using u128 = unsigned __int128;
using Rng = std::mt19937_64;

struct OrderingStrategy {
  enum class Kind { None, RandomProjection, CoarseKMeans, BlockShuffle };
  Kind kind = Kind::None;
  size_t param = 0;  // k for CoarseKMeans, block_size for BlockShuffle

  static OrderingStrategy None() { return {}; }
  static OrderingStrategy RandomProjection() { return {Kind::RandomProjection, 0}; }
  static OrderingStrategy CoarseKMeans(size_t k) { return {Kind::CoarseKMeans, k}; }
  static OrderingStrategy BlockShuffle(size_t block_size) {
    return {Kind::BlockShuffle, block_size};
  }

  // "None", "RandomProjection", "CoarseKMeans { k: 100 }",
  // "BlockShuffle { block_size: 1024 }".
  std::string debug_string() const;
  friend bool operator==(const OrderingStrategy&, const OrderingStrategy&) = default;
};

// The calling thread's generator, seeded once from the operating system.
Rng& thread_rng();

// Rows in a buffer of `values` f32 values; 0 when dim is 0.
size_t row_count(std::span<const float> vectors, size_t dim);

std::vector<size_t> compute_ordering(const OrderingStrategy& s, std::span<const float> vectors,
                                     size_t dim, Rng& rng = thread_rng());

// Stable sort by the projection on one random unit direction (drawn again in
// the unlikely case it has zero norm). Rows whose score is NaN go last, in
// input order.
std::vector<size_t> random_projection_order(std::span<const float> vectors, size_t dim,
                                            Rng& rng = thread_rng());

// Three assignment passes to min(k, n) (at least 1) centroids seeded from
// random rows; rows grouped by final centroid, each group in row order.
// Empty for n = 0.
std::vector<size_t> coarse_kmeans_order(std::span<const float> vectors, size_t dim, size_t k,
                                        Rng& rng = thread_rng());

// Blocks of `block_size` rows (at least 1) in Fisher-Yates shuffled order.
std::vector<size_t> block_shuffle_order(size_t n, size_t block_size, Rng& rng = thread_rng());

struct Permuted {
  std::vector<float> vectors;
  std::vector<u128> ids;
};
// New row p = old row perm[p]; new id p = old id perm[p]. `perm` must be a
// permutation of the rows and `ids` hold one id per row.
Permuted apply_permutation(std::span<const float> vectors, size_t dim, std::span<const u128> ids,
                           std::span<const size_t> perm);

}  // namespace lirndb_tools

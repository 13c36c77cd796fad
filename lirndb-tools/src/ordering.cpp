/*
 * Computes row permutations for a bulk build and applies them to vectors and ids together.
 * compute_ordering picks the routine for the strategy, and apply_permutation gathers the rows in
 * the order it returned. Random draws happen on the calling thread only, and each parallel task
 * writes just the slots of its own rows, so for a given generator state the way the work is split
 * does not change the result.
 */
#include "lirndb-tools/src/ordering.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace lirndb_tools {

namespace {

float dot(const float* a, const float* b, size_t dim) {
  float s = 0.0f;
  for (size_t j = 0; j < dim; ++j) s += a[j] * b[j];
  return s;
}

float l2sq(const float* a, const float* b, size_t dim) {
  float s = 0.0f;
  for (size_t j = 0; j < dim; ++j) {
    float d = a[j] - b[j];
    s += d * d;
  }
  return s;
}

std::vector<size_t> identity(size_t n) {
  std::vector<size_t> p(n);
  std::iota(p.begin(), p.end(), size_t{0});
  return p;
}

}  // namespace

std::string OrderingStrategy::debug_string() const {
  switch (kind) {
    case Kind::None:
      return "None";
    case Kind::RandomProjection:
      return "RandomProjection";
    case Kind::CoarseKMeans:
      return fmt::format("CoarseKMeans {{ k: {} }}", param);
    case Kind::BlockShuffle:
      return fmt::format("BlockShuffle {{ block_size: {} }}", param);
  }
  return "None";
}

// One generator per thread means draws need no lock; the reference should therefore stay on the
// thread that asked for it.
Rng& thread_rng() {
  thread_local Rng rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return Rng(seq);
  }();
  return rng;
}

// The division leaves out a partial last row: 10 values with dim 4 count as 2 rows.
size_t row_count(std::span<const float> vectors, size_t dim) {
  return dim == 0 ? 0 : vectors.size() / dim;
}

std::vector<size_t> compute_ordering(const OrderingStrategy& s, std::span<const float> vectors,
                                     size_t dim, Rng& rng) {
  switch (s.kind) {
    case OrderingStrategy::Kind::None:
      return identity(row_count(vectors, dim));
    case OrderingStrategy::Kind::RandomProjection:
      return random_projection_order(vectors, dim, rng);
    case OrderingStrategy::Kind::CoarseKMeans:
      return coarse_kmeans_order(vectors, dim, s.param, rng);
    case OrderingStrategy::Kind::BlockShuffle:
      return block_shuffle_order(row_count(vectors, dim), s.param, rng);
  }
  return identity(row_count(vectors, dim));
}

std::vector<size_t> random_projection_order(std::span<const float> vectors, size_t dim, Rng& rng) {
  const size_t n = row_count(vectors, dim);
  // This also catches dim 0, for which the loop below would never end, since an empty direction
  // has norm 0 on every draw.
  if (n == 0) return {};
  std::uniform_real_distribution<float> uni(-0.5f, 0.5f);
  std::vector<float> dir(dim);
  for (;;) {
    for (float& v : dir) v = uni(rng);
    float sq = 0.0f;
    for (float v : dir) sq += v * v;
    float norm = std::sqrt(sq);
    if (norm > 0.0f && std::isfinite(norm)) {
      for (float& v : dir) v /= norm;
      break;
    }
  }
  std::vector<float> score(n);
  const float* base = vectors.data();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) score[i] = dot(base + i * dim, dir.data(), dim);
  });
  // Starting from ascending row numbers, the stable sort leaves equal scores in row order. Scores
  // {2, NaN, 1} give the permutation {2, 0, 1}.
  std::vector<size_t> perm = identity(n);
  // A total order: numbers ascending, NaN after every number.
  std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) {
    float x = score[a], y = score[b];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  return perm;
}

std::vector<size_t> coarse_kmeans_order(std::span<const float> vectors, size_t dim, size_t k,
                                        Rng& rng) {
  const size_t n = row_count(vectors, dim);
  if (n == 0) return {};
  // Keeps the group count between 1 and n: k = 0 gives one group, and k = 100 with 30 rows gives
  // 30.
  const size_t g = std::max<size_t>(1, std::min(k, n));
  const float* base = vectors.data();
  std::vector<float> centroids(g * dim);
  std::uniform_int_distribution<size_t> pick(0, n - 1);
  for (size_t c = 0; c < g; ++c) {
    // Rows are drawn with replacement, so two centroids can start out equal. Ties then send every
    // row to the lower one, and the other stays where it is for that update.
    std::memcpy(&centroids[c * dim], base + pick(rng) * dim, dim * sizeof(float));
  }
  std::vector<uint32_t> assign(n, 0);
  for (int pass = 0; pass < 3; ++pass) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) {
        // A row whose distances are all NaN or infinite never beats this start value and lands in
        // cluster 0.
        float best = std::numeric_limits<float>::max();
        uint32_t best_c = 0;
        const float* row = base + i * dim;
        for (size_t c = 0; c < g; ++c) {
          float d = l2sq(row, &centroids[c * dim], dim);
          if (d < best) {  // ties keep the lower centroid; NaN never wins
            best = d;
            best_c = static_cast<uint32_t>(c);
          }
        }
        assign[i] = best_c;
      }
    });
    // The last pass only assigns, so the centroids move twice and the final groups match the
    // centroids they were measured against.
    if (pass == 2) break;
    std::vector<float> sums(g * dim, 0.0f);
    std::vector<size_t> counts(g, 0);
    // Summed on one thread because rows from different tasks can share a cluster, and because a
    // fixed order of float additions keeps the sums repeatable.
    for (size_t i = 0; i < n; ++i) {
      float* s = &sums[assign[i] * dim];
      const float* row = base + i * dim;
      for (size_t j = 0; j < dim; ++j) s[j] += row[j];
      ++counts[assign[i]];
    }
    for (size_t c = 0; c < g; ++c) {
      if (counts[c] == 0) continue;  // an empty cluster keeps its centroid
      for (size_t j = 0; j < dim; ++j) {
        centroids[c * dim + j] = sums[c * dim + j] / static_cast<float>(counts[c]);
      }
    }
  }
  // Counting sort by cluster keeps rows ascending within each group.
  std::vector<size_t> start(g + 1, 0);
  // Counting one slot up makes start[c] the first position of group c after the running sum. For
  // assign {1, 0, 1}, start goes from {0, 1, 2} to {0, 1, 3}, and perm becomes {1, 0, 2}.
  for (uint32_t a : assign) ++start[a + 1];
  for (size_t c = 0; c < g; ++c) start[c + 1] += start[c];
  std::vector<size_t> perm(n);
  for (size_t i = 0; i < n; ++i) perm[start[assign[i]]++] = i;
  return perm;
}

std::vector<size_t> block_shuffle_order(size_t n, size_t block_size, Rng& rng) {
  const size_t b = std::max<size_t>(1, block_size);
  // Rounds up so that a short last block counts: 10 rows in blocks of 4 make 3 blocks, the last
  // holding rows 8 and 9.
  const size_t blocks = n / b + (n % b != 0);
  std::vector<size_t> order = identity(blocks);
  // i runs from blocks - 1 down to 1; with no block or a single one the body is never entered.
  for (size_t i = blocks; i-- > 1;) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(order[i], order[pick(rng)]);
  }
  std::vector<size_t> perm;
  perm.reserve(n);
  for (size_t blk : order) {
    // Rows stay ascending inside a block, and min() stops the short block at n wherever the
    // shuffle put it. Block order {2, 0, 1} of 10 rows gives 8, 9, then 0 to 3, then 4 to 7.
    for (size_t r = blk * b; r < std::min(n, (blk + 1) * b); ++r) perm.push_back(r);
  }
  return perm;
}

Permuted apply_permutation(std::span<const float> vectors, size_t dim, std::span<const u128> ids,
                           std::span<const size_t> perm) {
  Permuted out;
  out.vectors.resize(perm.size() * dim);
  out.ids.resize(perm.size());
  // Row and id are fetched through the same perm[p], which is what keeps each vector with its id.
  for (size_t p = 0; p < perm.size(); ++p) {
    std::memcpy(&out.vectors[p * dim], vectors.data() + perm[p] * dim, dim * sizeof(float));
    out.ids[p] = ids[perm[p]];
  }
  return out;
}

}  // namespace lirndb_tools

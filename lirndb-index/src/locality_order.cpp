// locality_order: a random projection tree whose leaves, read left to right,
// give the places.
#include "lirndb-index/src/locality_order.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "lirndb-core/hash.h"
#include "lirndb-index/src/simd_distance.h"

namespace lirndb_index {

namespace {

// Parts at least this large score their rows in parallel and split their two
// halves as separate tasks; smaller ones run on the thread that has them.
constexpr size_t kParallelRows = 8192;

struct Splitter {
  const float* rows;
  size_t dim;
  const std::vector<float>* inv_norm;  // null unless angular
  DistanceKernel kernel;
  // (projection, row) per place; a part is a range of places.
  std::vector<std::pair<float, uint32_t>>* keyed;

  std::span<const float> row(uint32_t r) const {
    return {rows + static_cast<size_t>(r) * dim, dim};
  }

  float projection(uint32_t r, std::span<const float> direction) const {
    float s = kernel.dot_product(row(r), direction);
    if (inv_norm != nullptr) s *= (*inv_norm)[r];
    // Not a number sorts last, so the ordering stays a strict weak one.
    return std::isnan(s) ? std::numeric_limits<float>::infinity() : s;
  }

  void split(size_t lo, size_t hi, uint64_t seed) const {
    const size_t n = hi - lo;
    if (n <= kLocalityLeafRows) return;
    auto& k = *keyed;
    // The direction: from one drawn row of the part to another.
    const uint64_t a_bits = lirndb_core::splitmix64(seed), b_bits = lirndb_core::splitmix64(a_bits);
    const uint32_t a = k[lo + a_bits % n].second, b = k[lo + b_bits % n].second;
    std::vector<float> direction(dim);
    const float sa = inv_norm != nullptr ? (*inv_norm)[a] : 1.0f;
    const float sb = inv_norm != nullptr ? (*inv_norm)[b] : 1.0f;
    for (size_t j = 0; j < dim; ++j) direction[j] = row(a)[j] * sa - row(b)[j] * sb;

    auto score = [&](size_t from, size_t to) {
      for (size_t p = from; p < to; ++p) k[p].first = projection(k[p].second, direction);
    };
    if (n >= kParallelRows) {
      tbb::parallel_for(tbb::blocked_range<size_t>(lo, hi, 2048),
                        [&](const tbb::blocked_range<size_t>& r) { score(r.begin(), r.end()); });
    } else {
      score(lo, hi);
    }
    // The pairs compare by projection, then by row number.
    const size_t mid = lo + n / 2;
    std::nth_element(k.begin() + static_cast<ptrdiff_t>(lo),
                     k.begin() + static_cast<ptrdiff_t>(mid),
                     k.begin() + static_cast<ptrdiff_t>(hi));
    const uint64_t left = lirndb_core::splitmix64(seed ^ 0x5851f42d4c957f2dULL),
                   right = lirndb_core::splitmix64(seed ^ 0x14057b7ef767814fULL);
    if (n >= kParallelRows) {
      tbb::parallel_invoke([&] { split(lo, mid, left); }, [&] { split(mid, hi, right); });
    } else {
      split(lo, mid, left);
      split(mid, hi, right);
    }
  }
};

}  // namespace

std::vector<uint32_t> locality_order(std::span<const float> rows, size_t dim, bool angular,
                                     uint64_t seed) {
  const size_t n = dim == 0 ? 0 : rows.size() / dim;
  std::vector<std::pair<float, uint32_t>> keyed(n);
  for (size_t i = 0; i < n; ++i) keyed[i] = {0.0f, static_cast<uint32_t>(i)};
  const DistanceKernel kernel = CACHED_KERNEL();
  std::vector<float> inv_norm;
  if (angular) {
    inv_norm.resize(n);
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
          for (size_t i = r.begin(); i < r.end(); ++i) {
            const std::span<const float> x(rows.data() + i * dim, dim);
            const float norm = std::sqrt(kernel.dot_product(x, x));
            inv_norm[i] = norm >= kMinNorm && std::isfinite(norm) ? 1.0f / norm : 0.0f;
          }
        });
  }
  const Splitter splitter{rows.data(), dim, angular ? &inv_norm : nullptr, kernel, &keyed};
  splitter.split(0, n, seed);
  std::vector<uint32_t> out(n);
  for (size_t p = 0; p < n; ++p) out[p] = keyed[p].second;
  return out;
}

}  // namespace lirndb_index

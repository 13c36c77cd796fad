// locality_order: a permutation for any rows, hostile ones included, the same
// one whatever the thread count, and one that keeps near rows near.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "index/support/gaussian_mixture.h"
#include "lirndb-index/src/locality_order.h"

namespace lirndb_index {
namespace {

// With n entries, each below n and none repeated, every row must appear exactly once. The range
// test comes first because reading seen[r] past the end is undefined.
bool is_permutation_of_rows(const std::vector<uint32_t>& order, size_t n) {
  if (order.size() != n) return false;
  std::vector<bool> seen(n, false);
  for (uint32_t r : order) {
    if (r >= n || seen[r]) return false;
    seen[r] = true;
  }
  return true;
}

std::vector<uint32_t> order_on(const std::vector<float>& rows, size_t dim, bool angular,
                               uint64_t seed, size_t threads) {
  // The cap holds while this object lives, so it covers the whole call below and ends on return.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  return locality_order(rows, dim, angular, seed);
}

TEST(LocalityOrder, IsAPermutationForAnyRows) {
  constexpr size_t kDim = 4;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> hostile = testing::gaussian_mixture(200, kDim, 3, 1, 0.2f);
  // These indices count floats, not rows, so the 200 floats cover rows 0 to 49 only. The zero loop
  // must run last: it clears floats 40 to 79, where 42 was set to NaN and 47 to infinity.
  for (size_t i = 0; i < 200; i += 7) hostile[i] = nan;
  for (size_t i = 3; i < 200; i += 11) hostile[i] = inf;
  for (size_t i = 40; i < 80; ++i) hostile[i] = 0.0f;  // ten zero rows
  struct Case {
    const char* name;
    std::vector<float> rows;
  } cases[] = {
      {"empty", {}},
      {"one row", {1, 2, 3, 4}},
      {"one leaf", testing::gaussian_mixture(kLocalityLeafRows, kDim, 2, 2, 0.2f)},
      {"one past a leaf", testing::gaussian_mixture(kLocalityLeafRows + 1, kDim, 2, 3, 0.2f)},
      {"all equal", std::vector<float>(300 * kDim, 0.5f)},
      {"NaN, infinities and zero rows", hostile},
      {"parallel parts", testing::gaussian_mixture(20000, kDim, 10, 4, 0.2f)},
  };
  for (const Case& c : cases) {
    for (bool angular : {false, true}) {
      const std::vector<uint32_t> order = order_on(c.rows, kDim, angular, 9, 4);
      EXPECT_TRUE(is_permutation_of_rows(order, c.rows.size() / kDim))
          << c.name << (angular ? ", angular" : "");
    }
  }
  // A part no larger than a leaf keeps its order.
  const auto leaf = order_on(cases[2].rows, kDim, false, 9, 1);
  // The rows came from cases[2], picked by position, so the "one leaf" entry must stay third in
  // the table.
  for (size_t i = 0; i < leaf.size(); ++i) EXPECT_EQ(leaf[i], i);
}

TEST(LocalityOrder, DependsOnTheSeedAloneNotOnThreads) {
  constexpr size_t kDim = 8, kN = 30000;
  const std::vector<float> rows = testing::gaussian_mixture(kN, kDim, 20, 5, 0.3f);
  for (bool angular : {false, true}) {
    const auto one = order_on(rows, kDim, angular, 77, 1);
    EXPECT_EQ(order_on(rows, kDim, angular, 77, 4), one);
    // Without this check, an order that ignored its seed would still pass the thread comparison
    // above.
    EXPECT_NE(order_on(rows, kDim, angular, 78, 1), one);
  }
}

TEST(LocalityOrder, NearestNeighboursGetNearbyPlaces) {
  constexpr size_t kDim = 16, kN = 4096;
  const std::vector<float> rows = testing::gaussian_mixture(kN, kDim, 32, 6, 0.3f);
  for (bool angular : {false, true}) {
    const std::vector<uint32_t> order = order_on(rows, kDim, angular, 3, 2);
    // The inverse of order: order {2, 0, 1} gives place {1, 2, 0}, so place[r] is where row r
    // went.
    std::vector<size_t> place(kN);
    for (size_t p = 0; p < kN; ++p) place[order[p]] = p;
    // For every row its nearest other row by Euclidean distance; the gap
    // between their places, which is about 0.3 kN for a random order.
    std::vector<size_t> gaps;
    for (size_t i = 0; i < kN; ++i) {
      float best = std::numeric_limits<float>::max();
      size_t nearest = i;
      for (size_t j = 0; j < kN; ++j) {
        if (j == i) continue;
        float d = 0;
        for (size_t k = 0; k < kDim; ++k) {
          const float x = rows[i * kDim + k] - rows[j * kDim + k];
          d += x * x;
        }
        // Squared distances rank rows as distances do, so no root is taken. On a tie the lower j
        // stays.
        if (d < best) best = d, nearest = j;
      }
      // Places are unsigned, so the smaller is taken from the larger; the other way round would
      // wrap to a huge gap.
      gaps.push_back(place[i] > place[nearest] ? place[i] - place[nearest]
                                               : place[nearest] - place[i]);
    }
    // Only the median is needed, so a partial sort will do. kN / 20 is 204 in whole numbers, so
    // the median gap may be at most 203, against roughly 1200 for a random order.
    std::nth_element(gaps.begin(), gaps.begin() + kN / 2, gaps.end());
    EXPECT_LT(gaps[kN / 2], kN / 20) << (angular ? "angular" : "euclidean");
  }
}

}  // namespace
}  // namespace lirndb_index

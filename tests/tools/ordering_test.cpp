#include "lirndb-tools/src/ordering.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace lirndb_tools {
namespace {

std::vector<size_t> iota(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

bool is_permutation_of_rows(const std::vector<size_t>& p, size_t n) {
  std::vector<size_t> s = p;
  std::sort(s.begin(), s.end());
  return s == iota(n);
}

TEST(Ordering, DebugNames) {
  EXPECT_EQ(OrderingStrategy::None().debug_string(), "None");
  EXPECT_EQ(OrderingStrategy::RandomProjection().debug_string(), "RandomProjection");
  EXPECT_EQ(OrderingStrategy::CoarseKMeans(100).debug_string(), "CoarseKMeans { k: 100 }");
  EXPECT_EQ(OrderingStrategy::BlockShuffle(1024).debug_string(),
            "BlockShuffle { block_size: 1024 }");
}

TEST(Ordering, BlockShuffle) {
  Rng rng(7);
  EXPECT_EQ(block_shuffle_order(1024, 1024, rng), iota(1024));  // one block
  EXPECT_EQ(block_shuffle_order(0, 1024, rng), std::vector<size_t>{});
  std::vector<size_t> swapped(2048);
  for (size_t i = 0; i < 1024; ++i) swapped[i] = 1024 + i, swapped[1024 + i] = i;
  bool seen_identity = false, seen_swapped = false;
  for (int round = 0; round < 64; ++round) {
    auto p = block_shuffle_order(2048, 1024, rng);
    ASSERT_TRUE(p == iota(2048) || p == swapped);
    seen_identity |= p == iota(2048);
    seen_swapped |= p == swapped;
  }
  EXPECT_TRUE(seen_identity && seen_swapped);
  // Blocks keep their inner order; the short last block stays whole.
  auto p = block_shuffle_order(10, 4, rng);
  ASSERT_TRUE(is_permutation_of_rows(p, 10));
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] % 4 != 0) {
      EXPECT_EQ(p[i], p[i - 1] + 1);
    }
  }
  EXPECT_EQ(block_shuffle_order(3, 0, rng).size(), 3u);  // block size 0 counts as 1
}

TEST(Ordering, RandomProjectionIsStableAndPutsNanLast) {
  Rng rng(1);
  std::vector<float> same(5 * 3, 1.0f);  // every row scores the same
  EXPECT_EQ(random_projection_order(same, 3, rng), iota(5));

  // Rows along one axis keep (or reverse) their order; NaN rows go last.
  const float nan = std::nanf("");
  std::vector<float> line = {1, 0, nan, 0, 2, 0, 3, 0, nan, 1, 4, 0};
  for (int round = 0; round < 8; ++round) {
    auto p = random_projection_order(line, 2, rng);
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(std::vector<size_t>(p.end() - 2, p.end()), (std::vector<size_t>{1, 4}));
    std::vector<size_t> head(p.begin(), p.end() - 2);
    std::vector<size_t> up = {0, 2, 3, 5}, down = {5, 3, 2, 0};
    EXPECT_TRUE(head == up || head == down);
  }
}

TEST(Ordering, CoarseKMeansCases) {
  Rng rng(3);
  std::vector<float> three = {0, 0, 5, 5, 10, 10};
  EXPECT_EQ(coarse_kmeans_order(three, 2, 1, rng), iota(3));  // k 1 at n = 3
  EXPECT_EQ(coarse_kmeans_order({}, 2, 4, rng), std::vector<size_t>{});

  // Identical rows: every centroid ties, the first one wins; the other
  // clusters stay empty and contribute nothing. Order kept.
  std::vector<float> same(6 * 2, 2.0f);
  EXPECT_EQ(coarse_kmeans_order(same, 2, 3, rng), iota(6));

  // Two far groups and as many centroids as rows: whatever the draws, the
  // rows of each cluster stay ascending, so a cluster never interleaves.
  std::vector<float> far = {0, 0, 1000, 0, 1, 0, 1001, 0};
  for (int round = 0; round < 16; ++round) {
    auto p = coarse_kmeans_order(far, 2, 2, rng);
    ASSERT_TRUE(is_permutation_of_rows(p, 4));
    std::vector<size_t> even_first = {0, 2, 1, 3}, odd_first = {1, 3, 0, 2};
    std::vector<size_t> all = {0, 1, 2, 3};
    EXPECT_TRUE(p == even_first || p == odd_first || p == all) << p[0] << p[1] << p[2] << p[3];
  }

  // NaN rows never win a centroid by distance: they land in cluster 0.
  std::vector<float> with_nan = {std::nanf(""), 0, 1, 1, 2, 2};
  auto p = coarse_kmeans_order(with_nan, 2, 3, rng);
  EXPECT_TRUE(is_permutation_of_rows(p, 3));
}

TEST(Ordering, ApplyPermutationKeepsPairs) {
  Rng rng(11);
  const size_t n = 300, dim = 4;
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7919) % 1000) / 10.0f;
  std::vector<u128> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = (static_cast<u128>(i) << 64) | (n - i);
  for (auto s : {OrderingStrategy::None(), OrderingStrategy::RandomProjection(),
                 OrderingStrategy::CoarseKMeans(17), OrderingStrategy::BlockShuffle(16)}) {
    SCOPED_TRACE(s.debug_string());
    auto perm = compute_ordering(s, v, dim, rng);
    ASSERT_TRUE(is_permutation_of_rows(perm, n));
    auto out = apply_permutation(v, dim, ids, perm);
    for (size_t p = 0; p < n; ++p) {
      size_t old = static_cast<size_t>(out.ids[p] >> 64);
      ASSERT_EQ(old, perm[p]);
      ASSERT_TRUE(std::equal(&out.vectors[p * dim], &out.vectors[p * dim] + dim, &v[old * dim]));
    }
  }
}

}  // namespace
}  // namespace lirndb_tools

// Full-size recall of the one-at-a-time insert path: 50k x 128 Gaussian
// mixture (100 clusters, fixed data and level seeds, so the graph is the same
// on every run), default graph parameters, recall@10 against the f64 exact
// search, and the graph invariants after the build.
#include <gtest/gtest.h>

#include "index/support/hnsw_fixtures.h"
#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {
namespace {

TEST(HnswRecallSlow, GaussianMixture50kBy128) {
  constexpr size_t kDim = 128, kN = 50000, kQueries = 500;
  HnswConfig config;
  config.metric = DistanceMetric::Euclidean;
  HnswIndex index(kDim, config);
  index.seed_level_generator(2024);
  const auto all = testing::gaussian_mixture(kN + kQueries, kDim, 100, 11, 0.25f);
  const std::vector<float> data(all.begin(), all.begin() + kN * kDim);
  const std::vector<float> queries(all.begin() + kN * kDim, all.end());
  testing::insert_all(index, data, kDim);
  EXPECT_EQ(testing::graph_faults(index), "");

  index.set_ef_search(64);
  const double r64 = testing::recall_at_k(index, queries, kDim, 10);
  index.set_ef_search(256);
  const double r256 = testing::recall_at_k(index, queries, kDim, 10);
  index.set_ef_search(500);
  const double r500 = testing::recall_at_k(index, queries, kDim, 10);
  RecordProperty("recall_ef64", std::to_string(r64));
  RecordProperty("recall_ef256", std::to_string(r256));
  RecordProperty("recall_ef500", std::to_string(r500));
  EXPECT_GE(r64, 0.95);
  EXPECT_GE(r256, 0.99);
  EXPECT_GE(r500, 0.99);
}

}  // namespace
}  // namespace lirndb_index

// Recall of the one-at-a-time insert path on a Gaussian mixture just above
// the exhaustive-scan threshold (so searches go through the graph), and the
// graph invariants after the build. The full-size run is in slow/.
#include <gtest/gtest.h>

#include "index/support/hnsw_fixtures.h"
#include "index/support/hnsw_peer.h"
#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {
namespace {

TEST(HnswRecall, GaussianMixtureAboveScanThreshold) {
  constexpr size_t kDim = 16, kN = 10500, kQueries = 200;
  HnswConfig config;
  config.metric = DistanceMetric::Euclidean;
  config.max_connections = 16;
  config.max_connections_layer0 = 32;
  config.ef_construction = 100;
  HnswIndex index(kDim, config);
  index.seed_level_generator(42);
  const auto all = testing::gaussian_mixture(kN + kQueries, kDim, 100, 7, 0.3f);
  const std::vector<float> data(all.begin(), all.begin() + kN * kDim);
  const std::vector<float> queries(all.begin() + kN * kDim, all.end());
  testing::insert_all(index, data, kDim);
  ASSERT_GT(index.len(), raw(index).graph_distance_scan_limit());
  EXPECT_EQ(testing::graph_faults(index), "");

  index.set_ef_search(64);
  EXPECT_GE(testing::recall_at_k(index, queries, kDim, 10), 0.95);
  index.set_ef_search(500);
  EXPECT_GE(testing::recall_at_k(index, queries, kDim, 10), 0.99);
}

}  // namespace
}  // namespace lirndb_index

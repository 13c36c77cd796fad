// Full-size parallel bulk build: 100k x 128 Gaussian mixture (100 clusters,
// fixed seed) on 8 threads with M 16, ef_construction 100. Every node must be
// reachable from the entry point and recall@10 at ef 64 at least 0.95 against
// the f64 exact search.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "index/support/hnsw_fixtures.h"
#include "index/support/hnsw_peer.h"
#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {
namespace {

TEST(HnswBulkSlow, GaussianMixture100kBy128OnEightThreads) {
  constexpr size_t kDim = 128, kN = 100000, kQueries = 500;
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  HnswIndex index(kDim, testing::euclidean_m16());
  const auto all = testing::gaussian_mixture(kN + kQueries, kDim, 100, 11, 0.25f);
  const std::span<const float> data(all.data(), kN * kDim);
  const std::vector<float> queries(all.begin() + kN * kDim, all.end());
  std::vector<VectorId> ids(kN);
  for (size_t i = 0; i < kN; ++i) ids[i] = i;
  auto taken = index.insert_batch_contiguous(ids, data, kDim);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(*taken, kN);

  const ConnectivityReport report = raw(index).diagnose_connectivity();
  EXPECT_EQ(report.total, kN);
  EXPECT_EQ(report.reachable, report.total);
  EXPECT_TRUE(report.unreachable.empty());
  EXPECT_EQ(testing::graph_faults(index), "");

  index.set_ef_search(64);
  const double recall = testing::recall_at_k(index, queries, kDim, 10);
  RecordProperty("recall_ef64", std::to_string(recall));
  EXPECT_GE(recall, 0.95);
}

}  // namespace
}  // namespace lirndb_index

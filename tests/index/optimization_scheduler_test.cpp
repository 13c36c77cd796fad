/*
 * Checks how the scheduler sizes its IVF index and refuses work, the priorities its task factories
 * give, and how nearest_centroids ranks. A scheduler of size 512 or less has no IVF index in these
 * cases. Each task is refused with the closed-channel error, so nothing is queued, though the
 * scheduler still reports itself enabled.
 */
#include "lirndb-index/src/optimization_scheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lirndb_index {
namespace {

TEST(RngOptimizationScheduler, IvfSizingAndEveryTaskIsRefused) {
  // The expected nlist fits size / 100 held between 10 and 100: 513 gives 5, raised to 10; 5000
  // gives 50; 20000 gives 200, cut to 100.
  struct Case {
    uint64_t size;
    bool has_ivf;
    uint64_t nlist;
  } cases[] = {{256, false, 0},  {512, false, 0},    {513, true, 10},      {600, true, 10},
               {5000, true, 50}, {20000, true, 100}, {1u << 30, true, 100}};
  for (const Case& c : cases) {
    RngOptimizationScheduler s(4, c.size);
    EXPECT_FALSE(s.accepting());
    ASSERT_EQ(s.ivf_index() != nullptr, c.has_ivf) << c.size;
    if (c.has_ivf) {
      EXPECT_EQ(s.ivf_index()->nlist(), c.nlist);
      EXPECT_EQ(s.ivf_index()->inverted_lists().size(), c.nlist);
      EXPECT_TRUE(s.ivf_index()->search_clusters(std::vector<float>(8, 1.0f), 5).empty());
    }
    for (RngOptimizationTask t :
         {RngOptimizationTask::node_inserted(7, 2), RngOptimizationTask::periodic(7),
          RngOptimizationTask::degree_exceeded(7, 70),
          RngOptimizationTask::high_dimension(7, 768)}) {
      IndexStatus st = s.schedule_task(t);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), "Failed to send task: sending on a closed channel");
    }
    EXPECT_EQ(s.tasks_queued(), 0u);
    EXPECT_TRUE(s.enabled());
  }
}

TEST(RngOptimizationScheduler, TaskPriorities) {
  EXPECT_EQ(RngOptimizationTask::node_inserted(1, 3).priority, 800u);
  EXPECT_EQ(RngOptimizationTask::node_inserted(1, 3).layer, 3u);
  EXPECT_EQ(RngOptimizationTask::degree_exceeded(1, 65).priority, 1000000u / 65);
  // Integer division takes a degree above 1000000 down to 0; degree 0 gives 0 too, with no
  // division by zero.
  EXPECT_EQ(RngOptimizationTask::degree_exceeded(1, 1000001).priority, 0u);
  EXPECT_EQ(RngOptimizationTask::degree_exceeded(1, 0).priority, 0u);
  EXPECT_EQ(RngOptimizationTask::periodic(1).priority, 1000u);
  EXPECT_EQ(RngOptimizationTask::high_dimension(1, 513).priority, 500u);
}

TEST(IvfIndex, NearestCentroidsOrderIsStableAndNanNeverMovesAhead) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> centroids = {
      {5, 5}, {nan, 0}, {1, 1}, {1, 1}, {0, 0, 99}};  // last one longer than the query
  const std::vector<float> q = {0, 0};
  // Squared distances over the two shared components are 50, NaN, 2, 2 and 0: the tie keeps index
  // order, NaN goes last, and the extra 99 does not count.
  EXPECT_EQ(nearest_centroids(centroids, q, 10), (std::vector<uint64_t>{4, 2, 3, 0, 1}));
  EXPECT_EQ(nearest_centroids(centroids, q, 2), (std::vector<uint64_t>{4, 2}));
  EXPECT_TRUE(nearest_centroids(centroids, q, 0).empty());
}

}  // namespace
}  // namespace lirndb_index

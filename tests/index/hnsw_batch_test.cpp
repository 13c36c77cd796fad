// Batch and bulk build, and the single-slice insert: argument errors, the
// scaffold/bulk split with its notices, repeated ids, graph soundness and
// recall after a parallel build, seeded bulk builds, and the atomic duplicate
// test.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "index/support/hnsw_fixtures.h"
#include "index/support/hnsw_peer.h"
#include "lirndb-index/src/duration_format.h"
#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {
namespace {

std::vector<VectorId> iota_ids(size_t n, VectorId first = 0) {
  std::vector<VectorId> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

HnswConfig euclid() {
  HnswConfig c;
  c.metric = DistanceMetric::Euclidean;
  return c;
}

TEST(HnswBatch, RejectsBadArgumentsBeforeStoringAnything) {
  HnswIndex index(4, euclid());
  const std::vector<float> buf(12, 0.5f);
  // An empty id list takes nothing, whatever the buffer holds.
  auto r = index.insert_batch_contiguous({}, buf, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);

  const std::vector<VectorId> three = iota_ids(3);
  struct Case {
    std::vector<VectorId> ids;
    size_t floats;
    uint64_t dim;
    const char* message;
  } cases[] = {
      {three, 13, 4, "Vector data size mismatch: expected 12 floats, got 13"},
      {three, 9, 3, "Dimension mismatch: expected 4, got 3"},
      {{1, kEmptyVectorId, 2}, 12, 4, "Invalid vector id: 340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    const std::vector<float> data(c.floats, 0.5f);
    auto res = index.insert_batch_contiguous(c.ids, data, c.dim);
    ASSERT_FALSE(res.ok()) << c.message;
    EXPECT_EQ(res.error(), c.message);
  }
  EXPECT_EQ(index.len(), 0u);
  EXPECT_EQ(raw(index).dense_count(), 0u);
}

TEST(HnswBatch, ScaffoldThenBulkWithTheirNotices) {
  constexpr size_t kDim = 8;
  HnswIndex index(kDim, euclid());  // M0 64: scaffold up to 128 nodes
  const auto data = testing::gaussian_mixture(1200, kDim, 10, 3);
  auto batch = [&](size_t from, size_t n) {
    const std::vector<VectorId> ids = iota_ids(n, from);
    const std::span<const float> rows(data.data() + from * kDim, n * kDim);
    ::testing::internal::CaptureStderr();
    auto r = index.insert_batch_contiguous(ids, rows, kDim);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.ok() ? *r : 0, n);
    return err;
  };
  std::string err = batch(0, 100);
  EXPECT_EQ(err.rfind("[HNSW] Scaffold 100 nodes in ", 0), 0u) << err;
  EXPECT_EQ(err.find("insert_batch_bulk"), std::string::npos) << err;

  err = batch(100, 1000);
  EXPECT_EQ(err.rfind("[HNSW] Scaffold 28 nodes in ", 0), 0u) << err;
  EXPECT_NE(err.find("\n[HNSW] insert_batch_bulk n=972: phase1="), std::string::npos) << err;
  EXPECT_NE(err.find(" (972 connected)\n"), std::string::npos) << err;

  err = batch(1100, 100);
  EXPECT_EQ(err.rfind("[HNSW] insert_batch_bulk n=100: phase1=", 0), 0u) << err;
  EXPECT_EQ(err.find("Scaffold"), std::string::npos);

  EXPECT_EQ(index.len(), 1200u);
  EXPECT_EQ(testing::graph_faults(index), "");
  const ConnectivityReport report = raw(index).diagnose_connectivity();
  EXPECT_EQ(report.reachable, 1200u);
  EXPECT_TRUE(report.unreachable.empty());
}

TEST(HnswBatch, RepeatedIdTakesTheLaterRow) {
  constexpr size_t kDim = 4;
  HnswIndex index(kDim, euclid());
  const auto base = testing::gaussian_mixture(300, kDim, 5, 9);
  std::vector<VectorId> ids = iota_ids(300);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(index.insert_batch_contiguous(ids, base, kDim).ok());  // scaffold + bulk
  // Bulk batch with id 7 twice: the second row wins.
  std::vector<float> rows = {5, 5, 5, 5, 9, 9, 9, 9, 1, 2, 3, 4};
  const std::vector<VectorId> dup = {7, 7, 1000};
  ASSERT_TRUE(index.insert_batch_contiguous(dup, rows, kDim).ok());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(index.len(), 301u);
  EXPECT_EQ(raw(index).dense_count(), 303u);
  auto hits = index.search(std::vector<float>{9, 9, 9, 9}, 3);
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].id, VectorId{7});
  EXPECT_FLOAT_EQ((*hits)[0].distance, 0.0f);
  std::set<VectorId> seen;
  for (const auto& h : *hits) EXPECT_TRUE(seen.insert(h.id).second);
}

// Above the exhaustive-scan threshold, so recall is measured on the graph.
TEST(HnswBatch, ParallelBuildIsReachableWithRecall) {
  constexpr size_t kDim = 16, kN = 12000, kQueries = 200;
  HnswIndex index(kDim, testing::euclidean_m16());
  const auto all = testing::gaussian_mixture(kN + kQueries, kDim, 100, 7, 0.3f);
  const std::vector<float> data(all.begin(), all.begin() + kN * kDim);
  const std::vector<float> queries(all.begin() + kN * kDim, all.end());
  ::testing::internal::CaptureStderr();
  auto r = index.insert_batch_contiguous(iota_ids(kN), data, kDim);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, kN);
  ASSERT_GT(index.len(), raw(index).graph_distance_scan_limit());
  EXPECT_EQ(testing::graph_faults(index), "");
  const ConnectivityReport report = raw(index).diagnose_connectivity();
  EXPECT_EQ(report.total, kN);
  EXPECT_EQ(report.reachable, kN);
  index.set_ef_search(64);
  EXPECT_GE(testing::recall_at_k(index, queries, kDim, 10), 0.95);
}

// Short lists make the nearest node of many others run out of room for
// protected edges quickly: a node whose every candidate list was full of them
// got no protected in-edge and could be cut off, on layer 0 or above. Each
// layer must be walkable from the entry point on its own, every node but
// the one that opened a layer must have a parent there, and its parent's
// list must hold it.
TEST(HnswBatch, ParallelBuildsKeepEveryLayerReachable) {
  constexpr size_t kDim = 64, kN = 20000;
  const auto data = testing::gaussian_mixture(kN, kDim, 100, 11, 0.25f);
  struct Case {
    uint64_t m;
    size_t batch, threads;
  };
  const Case cases[] = {{3, kN, 16}, {3, 1000, 16}, {3, kN, 1}, {4, 2500, 8}};
  for (const Case& c : cases) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, c.threads);
    HnswConfig config;
    config.metric = DistanceMetric::Cosine;
    config.max_connections = c.m;
    config.max_connections_layer0 = 2 * c.m;
    config.ef_construction = 40;
    HnswIndex index(kDim, config);
    const std::vector<VectorId> ids = iota_ids(kN);
    ::testing::internal::CaptureStderr();
    for (size_t start = 0; start < kN; start += c.batch) {
      auto r = index.insert_batch_contiguous(
          std::span<const VectorId>(ids).subspan(start, c.batch),
          std::span<const float>(data).subspan(start * kDim, c.batch * kDim), kDim);
      EXPECT_TRUE(r.ok());
    }
    (void)::testing::internal::GetCapturedStderr();
    const std::string label =
        fmt::format("M {}, batches of {}, {} threads", c.m, c.batch, c.threads);
    EXPECT_EQ(testing::layer_faults(index), "") << label;
    EXPECT_EQ(testing::graph_faults(index), "") << label;
  }
}

// Rows of clusters that lie far apart, in batches as a bulk load hands them
// in: hardly a row's layer-0 list lacks a row of its own cluster. Such a row
// is a dead end to a search that reaches it, made by a link whose descent
// through the upper layers stopped in another cluster, and then searched
// too narrowly to find its way back: without the end of a search's descent
// offered to each row, 26 to 36 rows of these 40,000 were so.
TEST(HnswBatch, BulkRowsLinkIntoTheirOwnCluster) {
  constexpr size_t kDim = 64, kClusters = 100, kN = 40000, kBatch = 1000;
  std::mt19937_64 rng(20261218);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(kClusters * kDim), data(kN * kDim);
  for (float& c : centres) c = 3.0f * normal(rng);
  std::vector<uint32_t> cluster(kN);
  std::uniform_int_distribution<uint32_t> pick(0, kClusters - 1);
  for (size_t i = 0; i < kN; ++i) {
    cluster[i] = pick(rng);
    for (size_t j = 0; j < kDim; ++j)
      data[i * kDim + j] = centres[cluster[i] * kDim + j] + normal(rng);
  }
  HnswConfig config;
  config.metric = DistanceMetric::Cosine;
  config.ef_construction = 40;
  HnswIndex index(kDim, config);
  index.seed_level_generator(3);
  const std::vector<VectorId> ids = iota_ids(kN);
  ::testing::internal::CaptureStderr();
  for (size_t start = 0; start < kN; start += kBatch)
    ASSERT_TRUE(index
                    .insert_batch_contiguous(
                        std::span<const VectorId>(ids).subspan(start, kBatch),
                        std::span<const float>(data).subspan(start * kDim, kBatch * kDim), kDim)
                    .ok());
  (void)::testing::internal::GetCapturedStderr();
  std::vector<InternalId> buf(2 * config.max_connections_layer0 + 64);
  size_t outside = 0;
  for (size_t id = 0; id < kN; ++id) {
    const HnswNode* node = raw(index).node(*raw(index).node_id_to_dense(id));
    const uint32_t count = raw(index).neighbors(*node, 0).read(buf.data());
    bool home = false;
    for (uint32_t i = 0; i < count && !home; ++i)
      home = cluster[static_cast<size_t>(raw(index).node(buf[i])->id)] == cluster[id];
    outside += !home;
  }
  EXPECT_LE(outside, 8u);
}

// Every node's level and lists (as ids, in list order), by id 0..n-1.
struct GraphById {
  std::vector<uint32_t> levels;
  std::vector<std::vector<std::vector<VectorId>>> lists;  // [id][layer]
};

GraphById graph_by_id(const HnswIndex& index, size_t n) {
  GraphById g;
  std::vector<InternalId> buf(2 * index.config().max_connections_layer0 + 64);
  for (size_t id = 0; id < n; ++id) {
    const HnswNode* node = raw(index).node(*raw(index).node_id_to_dense(id));
    g.levels.push_back(node->level);
    g.lists.emplace_back();
    for (uint32_t l = 0; l <= node->level; ++l) {
      const uint32_t count = raw(index).neighbors(*node, l).read(buf.data());
      std::vector<VectorId>& out = g.lists.back().emplace_back();
      for (uint32_t i = 0; i < count; ++i) out.push_back(raw(index).node(buf[i])->id);
    }
  }
  return g;
}

// With a level seed the bulk path draws each row's level and its link order
// from the seed: one thread builds the same graph every time, and any thread
// count gives every row the same level.
TEST(HnswBatch, SeededBulkBuildIsReproducible) {
  constexpr size_t kDim = 8, kN = 3000;
  const auto data = testing::gaussian_mixture(kN, kDim, 20, 5, 0.3f);
  auto build = [&](size_t threads, uint64_t seed) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    HnswConfig config = testing::euclidean_m16();
    config.level_multiplier = 0.5f;  // enough upper-layer nodes to compare
    HnswIndex index(kDim, config);
    index.seed_level_generator(seed);
    ::testing::internal::CaptureStderr();
    auto r = index.insert_batch_contiguous(iota_ids(kN), data, kDim);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok());
    return graph_by_id(index, kN);
  };
  const GraphById one = build(1, 41);
  const GraphById again = build(1, 41);
  EXPECT_EQ(one.levels, again.levels);
  EXPECT_TRUE(one.lists == again.lists);
  EXPECT_EQ(build(4, 41).levels, one.levels);
  const GraphById other = build(1, 42);
  EXPECT_NE(other.levels, one.levels);
  EXPECT_FALSE(other.lists == one.lists);
}

TEST(HnswSliceInsert, LinksAndRefusesDuplicates) {
  HnswIndex index(2, euclid());
  ASSERT_TRUE(index.insert_one_from_slice(1, std::vector<float>{0, 0}).ok());
  const auto entry = raw(index).entry_point();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(raw(index).neighbors(*raw(index).node(entry->dense), 0).size(), 0u);
  ASSERT_TRUE(index.insert_one_from_slice(2, std::vector<float>{1, 0}).ok());
  EXPECT_EQ(raw(index).diagnose_connectivity().reachable, 2u);

  const VectorId big = make_vector_id(1, 0);
  ASSERT_TRUE(index.insert_one_from_slice(big, std::vector<float>{2, 0}).ok());
  auto dup = index.insert_one_from_slice(big, std::vector<float>{3, 0});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "Duplicate ID: 18446744073709551616");
  // The length is checked first, also for an id that is present.
  auto wrong = index.insert_one_from_slice(big, std::vector<float>{1, 2, 3});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Dimension mismatch: expected 2, got 3");
  EXPECT_EQ(index.len(), 3u);
}

TEST(HnswSliceInsert, ConcurrentCallsKeepOneNodePerIdAndLinkEveryNode) {
  constexpr size_t kDim = 8, kThreads = 8, kPerThread = 200;
  HnswIndex index(kDim, euclid());
  const auto data = testing::gaussian_mixture(kThreads * kPerThread, kDim, 10, 5);
  std::atomic<int> same_id_ok{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread races for id 999999 first, on an empty index.
      same_id_ok += index.insert_one_from_slice(999999, testing::row(data, kDim, t)).ok();
      for (size_t i = 0; i < kPerThread; ++i) {
        const size_t r = t * kPerThread + i;
        EXPECT_TRUE(index.insert_one_from_slice(r, testing::row(data, kDim, r)).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same_id_ok.load(), 1);
  EXPECT_EQ(index.len(), kThreads * kPerThread + 1);
  EXPECT_EQ(testing::graph_faults(index), "");
  const ConnectivityReport report = raw(index).diagnose_connectivity();
  EXPECT_EQ(report.reachable, report.total);
  auto hits = index.search(testing::row(data, kDim, 0), 50);
  ASSERT_TRUE(hits.ok());
  std::set<VectorId> seen;
  for (const auto& h : *hits) EXPECT_TRUE(seen.insert(h.id).second);
}

TEST(DurationFormat, ShortForms) {
  struct Case {
    uint64_t ns;
    const char* text;
  } cases[] = {{0, "0ns"},
               {999, "999ns"},
               {1000, "1\u00b5s"},
               {1500, "1.5\u00b5s"},
               {2000300, "2.0003ms"},
               {1500000000, "1.5s"},
               {1000000001, "1.000000001s"},
               {62000000000, "62s"}};
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.ns), c.text);
}

}  // namespace
}  // namespace lirndb_index

// Deferred connections, the connectivity walk and its repair, the flat
// layer-0 cache, and the dense-number searches (search_fast, search_ultra)
// against search.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "index/support/hnsw_fixtures.h"
#include "index/support/hnsw_peer.h"
#include "lirndb-index/src/diagnostic_events.h"
#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {
namespace {

// Checks how nodes that were stored without links become part of the graph, and whether the faster
// searches agree with search(). store_unlinked carries an insertion up to the point of linking;
// the connectivity tests then let the walk report such nodes, and let repair_connectivity or
// build_pending_connections link them. The later tests compare the flat snapshot of layer 0 with
// the live lists it was copied from, then run search_fast and search_ultra with and without it. An
// insertion makes the snapshot stale, so build_flat_neighbor_cache has to be called again before
// it counts as ready.
HnswConfig euclidean_config() {
  HnswConfig c;
  c.metric = DistanceMetric::Euclidean;
  return c;
}

// Stores and maps a node without linking it (what a deferred path leaves).
InternalId store_unlinked(HnswIndex& index, VectorId id, std::vector<float> v, uint32_t level) {
  auto dense = raw(index).allocate_dense_id();
  // ASSERT macros return void and cannot be used in a function that returns a value, hence EXPECT
  // here.
  EXPECT_TRUE(dense.ok());
  EXPECT_TRUE(raw(index).store_vector(*dense, raw(index).quantize(std::move(v))).ok());
  // The vector goes in before the node: once the node exists, readers treat the number as occupied
  // and read its vector.
  EXPECT_TRUE(raw(index).store_internal_node(*dense, id, level).ok());
  raw(index).map_node(id, *dense);
  return *dense;
}

// collect takes no context argument, so the events land in this global. A test that uses it has to
// clear it first.
std::vector<std::string> g_events;
void collect(EventLevel level, std::string_view target, std::string_view message) {
  // The target and message are views that do not own their text, so they are copied into a string
  // of their own.
  g_events.push_back(std::string(level == EventLevel::Info ? "INFO " : "DEBUG ") +
                     std::string(target) + " " + std::string(message));
}

TEST(HnswConnectivity, WalkReportsAndRepairLinksIsolatedNodes) {
  HnswIndex empty(2, euclidean_config());
  ConnectivityReport r = raw(empty).diagnose_connectivity();
  EXPECT_EQ(r.reachable, 0u);
  EXPECT_EQ(r.total, 0u);

  // Nodes but no entry point: every id unreachable, nothing to repair from.
  HnswIndex bare(2, euclidean_config());
  store_unlinked(bare, 1, {0, 0}, 0);
  store_unlinked(bare, 2, {1, 1}, 0);
  r = raw(bare).diagnose_connectivity();
  EXPECT_EQ(r.reachable, 0u);
  EXPECT_EQ(r.total, 2u);
  // Compared as sets, because the order of the report does not matter.
  EXPECT_EQ(std::set<VectorId>(r.unreachable.begin(), r.unreachable.end()),
            (std::set<VectorId>{1, 2}));
  EXPECT_EQ(raw(bare).repair_connectivity(), 0u);

  constexpr size_t kDim = 4;
  HnswConfig config = euclidean_config();
  config.max_connections_layer0 = 8;
  HnswIndex index(kDim, config);
  const auto data = testing::gaussian_mixture(200, kDim, 4, 1);
  testing::insert_all(index, data, kDim);
  // This baseline shows a fully connected graph, so the node added below is the only cause of what
  // the walk reports next. Repairing a connected graph must link nothing.
  EXPECT_EQ(raw(index).diagnose_connectivity().reachable, 200u);
  EXPECT_EQ(raw(index).repair_connectivity(), 0u);

  // The vector is a copy of row 3, so the new node has a neighbour at distance 0 but no link to or
  // from it.
  const InternalId lone = store_unlinked(index, 500, testing::row(data, kDim, 3), 0);
  r = raw(index).diagnose_connectivity();
  EXPECT_EQ(r.reachable, 200u);
  EXPECT_EQ(r.total, 201u);
  EXPECT_EQ(r.unreachable, std::vector<VectorId>{500});

  EXPECT_EQ(raw(index).repair_connectivity(), 1u);
  // The buffer is sized for the longest list layer 0 can store, since read() copies the whole list
  // into it.
  std::vector<InternalId> buf(raw(index).storage_layer0());
  const uint32_t n = raw(index).neighbors(*raw(index).node(lone), 0).read(buf.data());
  EXPECT_GE(n, 1u);
  // The bound of 8 is max_connections_layer0 as set above; repair has to respect it like any other
  // linking.
  EXPECT_LE(n, 8u);
  // The walk follows links outward from the entry point, so the node's own list does not make it
  // reachable. Its neighbours have to list it in return.
  for (uint32_t i = 0; i < n; ++i)
    EXPECT_TRUE(raw(index).neighbors(*raw(index).node(buf[i]), 0).contains(lone)) << buf[i];
  EXPECT_EQ(raw(index).diagnose_connectivity().reachable, 201u);
  EXPECT_EQ(testing::graph_faults(index), "");
}

TEST(HnswConnectivity, PendingNodesAreLinkedAndTheHighestLevelLeads) {
  set_event_receiver(&collect);
  g_events.clear();
  constexpr size_t kDim = 4, kN = 1000;
  HnswIndex index(kDim, euclidean_config());
  raw(index).build_pending_connections();  // nothing pending: no event
  EXPECT_TRUE(g_events.empty());

  const auto data = testing::gaussian_mixture(kN, kDim, 8, 2);
  InternalId top = 0;
  uint32_t top_level = 0;
  for (size_t i = 0; i < kN; ++i) {
    // Nodes 10 and 20 get level 3 and the rest alternate between 0 and 1, so the highest level is
    // shared by two nodes.
    const uint32_t level = i == 10 || i == 20 ? 3 : static_cast<uint32_t>(i % 2);
    const InternalId d = store_unlinked(index, i, testing::row(data, kDim, i), level);
    // The strict comparison keeps the first node at a level, the same tie rule as
    // raise_entry_point. Node 0 leads first, then node 1 at level 1, then node 10 at level 3; node
    // 20 only ties and changes nothing.
    if (i == 0 || level > top_level) {
      top = d;
      top_level = level;
    }
    // Queued nodes have no links until build_pending_connections runs.
    raw(index).add_pending(i, d);
  }
  EXPECT_TRUE(raw(index).has_pending());
  raw(index).build_pending_connections();
  EXPECT_FALSE(raw(index).has_pending());
  // The receiver is removed before the first ASSERT below, so a failure that returns early cannot
  // leave collect installed for later tests.
  set_event_receiver(nullptr);

  ASSERT_TRUE(raw(index).entry_point().has_value());
  EXPECT_EQ(raw(index).entry_point()->dense, top);  // the first of the two at level 3
  EXPECT_EQ(raw(index).diagnose_connectivity().reachable, kN);
  EXPECT_EQ(testing::graph_faults(index), "");
  // One event at the start and one at the end. The call with nothing pending added none, and the
  // "0 repaired" in the second shows that linking alone connected all 1000 nodes.
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0],
            "INFO lirndb_index::hnsw Building HNSW connections for 1000 deferred nodes");
  EXPECT_EQ(g_events[1], "INFO lirndb_index::hnsw Built connections for 1000 nodes (0 repaired)");
}

TEST(HnswFlatCache, RowsCopyLayerZeroListsWithTheStride) {
  HnswConfig config = euclidean_config();
  config.max_connections = 2;  // stride 4
  HnswIndex index(2, config);
  for (VectorId i = 0; i < 3; ++i) ASSERT_TRUE(index.insert(i, {static_cast<float>(i), 0.0f}).ok());
  EXPECT_FALSE(raw(index).flat_cache_ready());
  // Before the first build the snapshot is an empty table, not a null pointer.
  EXPECT_TRUE(raw(index).flat_neighbors()->empty());
  index.build_flat_neighbor_cache();
  EXPECT_TRUE(raw(index).flat_cache_ready());
  const auto cache = raw(index).flat_neighbors();
  // Three rows of four slots; row d starts at d * 4.
  ASSERT_EQ(cache->size(), 12u);
  std::vector<InternalId> buf(raw(index).storage_layer0());
  for (InternalId d = 0; d < 3; ++d) {
    const uint32_t n = raw(index).neighbors(*raw(index).node(d), 0).read(buf.data());
    // Slots past the end of a list hold 0xFFFFFFFF. With only two other nodes to link to, slots 2
    // and 3 of each row are padding.
    for (uint32_t j = 0; j < 4; ++j)
      EXPECT_EQ((*cache)[d * 4 + j], j < n ? buf[j] : 0xFFFFFFFFu) << d << "," << j;
  }
  // Any insertion path makes the snapshot stale.
  ASSERT_TRUE(index.insert_one_from_slice(7, std::vector<float>{5, 0}).ok());
  EXPECT_FALSE(raw(index).flat_cache_ready());
}

// Layer-0 lists are capped independently of M (64 by default), so with a
// small M they outgrow 2 * M: the snapshot widens its rows instead of cutting
// them, and the cached search still finds every vector.
TEST(HnswFlatCache, RowsAreNeverCutShortWhenLayerZeroListsOutgrowTwiceM) {
  HnswConfig config = euclidean_config();
  // Rows would start at 4 slots (2 * 2) while a list may grow to 64.
  config.max_connections = 2;
  HnswIndex index(8, config);
  index.seed_level_generator(7);
  const size_t n = 600;
  const std::vector<float> data = testing::gaussian_mixture(n, 8, 4, 11);
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(index.insert(i, testing::row(data, 8, i)).ok());
  index.build_flat_neighbor_cache();
  ASSERT_TRUE(raw(index).flat_cache_ready());
  // Table and stride are taken together, because a row can only be found with the stride the table
  // was built with.
  const auto [cache, stride] = raw(index).flat_snapshot();
  EXPECT_EQ(stride, raw(index).flat_stride());
  std::vector<InternalId> buf(raw(index).storage_layer0());
  uint32_t longest = 0;
  for (InternalId d = 0; d < n; ++d) {
    const uint32_t count = raw(index).neighbors(*raw(index).node(d), 0).read(buf.data());
    longest = std::max(longest, count);
    ASSERT_LE(count, stride);
    for (uint32_t j = 0; j < count; ++j) ASSERT_EQ((*cache)[d * stride + j], buf[j]);
  }
  // Without a list longer than 4 the default row width would do and the checks above would prove
  // nothing about widening.
  ASSERT_GT(longest, 4u);  // the case only matters when lists exceed 2 * M
  // The rows widen to exactly the longest list, not to the cap of 64.
  EXPECT_EQ(stride, longest);
  index.set_ef_search(64);
  for (size_t i = 0; i < n; ++i) {
    // Each query is a stored vector, so its own id has to come first. A link cut from a row could
    // leave some node out of reach.
    auto r = index.search_ultra(testing::row(data, 8, i), 1);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, VectorId{i});
  }
}

TEST(HnswFastSearch, EdgeCases) {
  HnswIndex empty(3, euclidean_config());
  auto r = empty.search_fast(std::vector<float>{1, 2, 3}, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // The dimension is checked even when the index holds nothing to search.
  r = empty.search_fast(std::vector<float>{1, 2}, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Query dimension mismatch: expected 3, got 2");

  HnswIndex one(3, euclidean_config());
  ASSERT_TRUE(one.insert(42, {1, 2, 3}).ok());
  r = one.search_fast(std::vector<float>{1, 2, 3}, 5);
  ASSERT_TRUE(r.ok());
  // Asking for 5 from an index of one returns the one, without padding.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (SearchHit{42, 0.0f}));
  EXPECT_TRUE(one.search_fast(std::vector<float>{1, 2, 3}, 0)->empty());

  HnswConfig half = euclidean_config();
  half.precision = Precision::F16;
  HnswIndex f16(3, half);
  ASSERT_TRUE(f16.insert(1, {1, 2, 3}).ok());
  r = f16.search_fast(std::vector<float>{1, 2, 3}, 1);
  ASSERT_FALSE(r.ok());
  // search_fast does not widen half-precision vectors; it reports an error where search() would
  // answer.
  EXPECT_EQ(r.error(), "Vector not found");

  // Ties: equal distances by descending dense number.
  HnswIndex ties(1, euclidean_config());
  // The stored values are 2, 0 and 2, each at distance 1 from the query 1.0, so only the tie rule
  // orders them. Ids 10, 11 and 12 got rising dense numbers and come back reversed.
  for (VectorId i = 0; i < 3; ++i) ASSERT_TRUE(ties.insert(10 + i, {i == 1 ? 0.0f : 2.0f}).ok());
  r = ties.search_fast(std::vector<float>{1.0f}, 3);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, VectorId{12});
  EXPECT_EQ((*r)[1].id, VectorId{11});
  EXPECT_EQ((*r)[2].id, VectorId{10});
}

// Above the exhaustive-scan threshold, so search() answers from the graph.
TEST(HnswFastSearch, AgreesWithSearchAndSeesLaterInserts) {
  constexpr size_t kDim = 16, kN = 10400, kQueries = 100;
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    HnswConfig config = testing::euclidean_m16();
    config.metric = metric;
    HnswIndex index(kDim, config);
    // Data and queries are drawn in one call, so the queries follow the same mixture; the last 100
    // rows are never stored.
    const auto all = testing::gaussian_mixture(kN + kQueries, kDim, 50, 21, 0.3f);
    const std::vector<float> data(all.begin(), all.begin() + kN * kDim);
    std::vector<VectorId> ids(kN);
    for (size_t i = 0; i < kN; ++i) ids[i] = i;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(index.insert_batch_contiguous(ids, data, kDim).ok());
    (void)::testing::internal::GetCapturedStderr();
    index.build_flat_neighbor_cache();
    ASSERT_TRUE(raw(index).flat_cache_ready());
    index.set_ef_search(64);
    size_t same = 0, total = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      const auto query = testing::row(all, kDim, kN + q);
      auto exact = index.search_exact_f64(query, 10);
      auto graph = index.search(query, 10);
      auto fast = index.search_fast(query, 10);
      auto ultra = index.search_ultra(query, 10);
      ASSERT_TRUE(exact.ok() && graph.ok() && fast.ok() && ultra.ok());
      std::set<VectorId> truth, from_graph;
      for (const auto& h : *exact) truth.insert(h.id);
      for (const auto& h : *graph) from_graph.insert(h.id);
      for (const auto* hits : {&*fast, &*ultra}) {
        ASSERT_EQ(hits->size(), 10u);
        for (const auto& h : *hits) {
          // Adds 1 when search() returned the same id and 0 otherwise, pooling both fast paths.
          same += from_graph.count(h.id);
          total += 1;
        }
        // Reported distances are the metric's own, as search() reports them.
        for (const auto& g : *graph)
          for (const auto& h : *hits)
            if (g.id == h.id) {
              // Only ids found by both searches can be compared, and these may differ by rounding
              // alone.
              EXPECT_NEAR(g.distance, h.distance, 1e-4f);
            }
      }
    }
    // The total is 100 queries * 2 paths * 10 hits = 2000, so at least 1940 must agree. This
    // measures agreement with search(), not recall.
    EXPECT_GE(static_cast<double>(same) / static_cast<double>(total), 0.97);

    // Vectors inserted after the cache was built are found by both paths.
    const std::vector<float> late_a(kDim, 7.0f), late_b(kDim, -7.0f);
    // The two vectors point in opposite directions, so they stay distinct under Cosine too, where
    // length does not count. They go in through two different insertion calls.
    ASSERT_TRUE(index.insert_one_from_slice(900001, late_a).ok());
    ASSERT_TRUE(index.insert(900002, late_b).ok());
    EXPECT_FALSE(raw(index).flat_cache_ready());
    for (const auto& [id, v] : {std::pair{VectorId{900001}, late_a}, {VectorId{900002}, late_b}}) {
      // The snapshot is stale at this point, so both searches have to find the new vectors without
      // relying on it.
      auto fast = index.search_fast(v, 1);
      auto ultra = index.search_ultra(v, 1);
      ASSERT_TRUE(fast.ok() && ultra.ok());
      ASSERT_EQ(fast->size(), 1u);
      ASSERT_EQ(ultra->size(), 1u);
      EXPECT_EQ((*fast)[0].id, id);
      EXPECT_EQ((*ultra)[0].id, id);
    }
    index.build_flat_neighbor_cache();
    EXPECT_TRUE(raw(index).flat_cache_ready());
    // Repeats the query with a fresh snapshot, which now has to include the late nodes.
    auto ultra = index.search_ultra(late_a, 1);
    ASSERT_TRUE(ultra.ok());
    EXPECT_EQ((*ultra)[0].id, VectorId{900001});
  }
}

}  // namespace
}  // namespace lirndb_index

// Insertion and the searches: errors, re-inserted ids, the exhaustive scan
// against the graph path, and the two exact searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "index/support/hnsw_fixtures.h"
#include "index/support/hnsw_peer.h"
#include "lirndb-index/src/exact_scan.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/metrics.h"

namespace lirndb_index {
namespace {

HnswConfig small_config(DistanceMetric metric) {
  HnswConfig c;
  c.metric = metric;
  c.max_connections = 8;
  c.max_connections_layer0 = 16;
  c.ef_construction = 32;
  c.ef_search = 64;
  return c;
}

std::set<VectorId> ids_of(const std::vector<SearchHit>& hits) {
  std::set<VectorId> ids;
  for (const auto& h : hits) ids.insert(h.id);
  return ids;
}

TEST(HnswInsert, RejectsBadInputAndChangesNothing) {
  HnswIndex index(4, small_config(DistanceMetric::Euclidean));
  const double inserts = hnsw_insert_total().get(), errors = hnsw_errors_total().get();
  auto st = index.insert(1, {1, 2, 3});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Vector dimension mismatch: expected 4, got 3");
  EXPECT_EQ(hnsw_insert_total().get(), inserts + 1);
  EXPECT_EQ(hnsw_errors_total().get(), errors + 1);
  st = index.insert(kEmptyVectorId, {1, 2, 3, 4});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Invalid vector id: 340282366920938463463374607431768211455");
  EXPECT_EQ(index.len(), 0u);
  EXPECT_EQ(raw(index).dense_count(), 0u);
  EXPECT_EQ(raw(index).entry_point_word(), 0u);

  const double searches = hnsw_search_total().get();
  for (auto r :
       {index.search(std::vector<float>(5), 3), index.search_exact(std::vector<float>(5), 3),
        index.search_exact_f64(std::vector<float>(5), 3)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Query dimension mismatch: expected 4, got 5");
  }
  EXPECT_EQ(hnsw_search_total().get(), searches + 3);
  EXPECT_EQ(hnsw_errors_total().get(), errors + 4);
}

TEST(HnswInsert, FirstNodesLinkBothWays) {
  HnswIndex index(2, small_config(DistanceMetric::Euclidean));
  ASSERT_TRUE(index.insert(7, {0, 0}).ok());
  const auto e = raw(index).entry_point();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->dense, 0u);
  EXPECT_EQ(e->level, raw(index).node(0)->level);
  InternalId buf[64];
  EXPECT_EQ(raw(index).neighbors(*raw(index).node(0), 0).read(buf), 0u);
  ASSERT_TRUE(index.insert(8, {1, 0}).ok());
  ASSERT_EQ(raw(index).neighbors(*raw(index).node(1), 0).read(buf), 1u);
  EXPECT_EQ(buf[0], 0u);
  ASSERT_EQ(raw(index).neighbors(*raw(index).node(0), 0).read(buf), 1u);
  EXPECT_EQ(buf[0], 1u);
}

TEST(HnswInsert, ReinsertedIdsKeepTheGraphSound) {
  constexpr size_t kDim = 8;
  HnswConfig c = small_config(DistanceMetric::Euclidean);
  HnswIndex index(kDim, c);
  index.seed_level_generator(5);
  const auto data = testing::gaussian_mixture(300, kDim, 5, 3, 0.3f);
  testing::insert_all(index, data, kDim);
  // Re-insert the entry point's id (several times) and a few others.
  for (int round = 0; round < 5; ++round) {
    const VectorId entry_id = *raw(index).dense_to_node_id(raw(index).entry_point()->dense);
    ASSERT_TRUE(index.insert(entry_id, testing::row(data, kDim, (round * 37) % 300)).ok());
    ASSERT_TRUE(index.insert(round, testing::row(data, kDim, round + 1)).ok());
  }
  EXPECT_EQ(index.len(), 300u);
  EXPECT_EQ(raw(index).dense_count(), 310u);
  EXPECT_EQ(testing::graph_faults(index), "");
  // Both search paths list each id at most once.
  for (size_t q = 0; q < 20; ++q) {
    const auto query = testing::row(data, kDim, q * 7);
    auto hits = index.search(query, 50);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(ids_of(*hits).size(), hits->size());
    auto exact = index.search_exact(query, 1000);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), 300u);
    EXPECT_EQ(ids_of(*exact).size(), 300u);
    // The k nearest are the head of the full exact order: the current node
    // of every id, by the index's own distance (ties in any order).
    std::vector<std::pair<float, VectorId>> want;
    for (InternalId d = 0; d < raw(index).dense_count(); ++d) {
      const HnswNode* n = raw(index).node(d);
      if (n == nullptr || n->superseded()) continue;
      want.push_back(
          {raw(index).f32_distance(query.data(), raw(index).node_f32(*n, nullptr)), n->id});
    }
    std::sort(want.begin(), want.end());
    for (uint64_t k : {1, 10, 299}) {
      auto top = index.search_exact(query, k);
      ASSERT_TRUE(top.ok());
      ASSERT_EQ(top->size(), k);
      for (size_t i = 0; i < k; ++i) {
        EXPECT_EQ((*top)[i].distance, want[i].first);
        EXPECT_EQ((*top)[i].distance, (*exact)[i].distance);
      }
      // Ties aside, the ids are the same.
      if (want[k].first != want[k - 1].first) {
        std::set<VectorId> head;
        for (size_t i = 0; i < k; ++i) head.insert(want[i].second);
        EXPECT_EQ(ids_of(*top), head);
      }
    }
  }
}

TEST(HnswSearch, EmptyZeroKAndHugeK) {
  HnswIndex index(3, small_config(DistanceMetric::Euclidean));
  const std::vector<float> q{1, 2, 3};
  for (uint64_t k : {uint64_t{0}, uint64_t{5}, std::numeric_limits<uint64_t>::max()}) {
    EXPECT_TRUE(index.search(q, k)->empty());
    EXPECT_TRUE(index.search_exact(q, k)->empty());
    EXPECT_TRUE(index.search_exact_f64(q, k)->empty());
  }
  ASSERT_TRUE(index.insert(1, {1, 2, 3}).ok());
  ASSERT_TRUE(index.insert(2, {1, 2, 4}).ok());
  EXPECT_TRUE(index.search(q, 0)->empty());
  const auto all = index.search(q, std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (SearchHit{1, 0.0f}));
  EXPECT_EQ((*all)[1], (SearchHit{2, 1.0f}));
  EXPECT_EQ(index.search_exact_f64(q, std::numeric_limits<uint64_t>::max())->size(), 2u);
}

// One distance per metric: the exhaustive scan (at the threshold) and the
// graph search (one node above it) report the same values.
TEST(HnswSearch, ScanAndGraphReportTheSameDistances) {
  constexpr size_t kDim = 385;  // threshold 1000 nodes
  struct Case {
    DistanceMetric metric;
    bool normalize;
  };
  for (const Case& cs :
       {Case{DistanceMetric::Euclidean, true}, Case{DistanceMetric::DotProduct, true},
        Case{DistanceMetric::Cosine, true}, Case{DistanceMetric::Cosine, false}}) {
    HnswConfig c = small_config(cs.metric);
    c.rng_config.normalize_vectors = cs.normalize;
    c.ef_search = 400;
    HnswIndex index(kDim, c);
    const auto data = testing::gaussian_mixture(1001, kDim, 10, 21, 0.3f);
    for (size_t i = 0; i < 1000; ++i)
      ASSERT_TRUE(index.insert(i, testing::row(data, kDim, i)).ok());
    ASSERT_EQ(index.len(), raw(index).graph_distance_scan_limit());
    const auto q = testing::row(data, kDim, 1000);
    const auto scanned = index.search(q, 5);
    ASSERT_TRUE(scanned.ok());
    ASSERT_EQ(scanned->size(), 5u);
    std::vector<float> far(q);
    for (float& x : far) x *= -50.0f;  // far from q under every metric
    ASSERT_TRUE(index.insert(5000, far).ok());
    const auto graph = index.search(q, 5);
    ASSERT_TRUE(graph.ok());
    EXPECT_EQ(*graph, *scanned) << static_cast<int>(cs.metric) << " " << cs.normalize;
    // And the metric's own formula.
    const auto exact = index.search_exact(q, 1);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ((*exact)[0].id, (*graph)[0].id);
    if (cs.metric == DistanceMetric::DotProduct) {
      EXPECT_LT((*graph)[0].distance, 0.0f);
    }
  }
}

TEST(HnswSearch, ExactSearches) {
  HnswIndex index(2, small_config(DistanceMetric::Euclidean));
  // Ids 9 and 4 lie at the same distance from the query.
  ASSERT_TRUE(index.insert(9, {3, 4}).ok());
  ASSERT_TRUE(index.insert(4, {-3, -4}).ok());
  ASSERT_TRUE(index.insert(6, {1, 0}).ok());
  const std::vector<float> q{0, 0};
  const auto f64 = index.search_exact_f64(q, 10);
  ASSERT_TRUE(f64.ok());
  EXPECT_EQ(*f64, (std::vector<SearchHit>{{6, 1.0f}, {4, 5.0f}, {9, 5.0f}}));
  const auto f32 = index.search_exact(q, 2);
  ASSERT_EQ(f32->size(), 2u);
  EXPECT_EQ((*f32)[0], (SearchHit{6, 1.0f}));
  EXPECT_EQ((*f32)[1].distance, 5.0f);
  // search lists equal distances by descending id.
  EXPECT_EQ(*index.search(q, 3), (std::vector<SearchHit>{{6, 1.0f}, {9, 5.0f}, {4, 5.0f}}));

  // A zero vector under Cosine: NaN in f64, listed last; the f32 distance of
  // a zero vector is 1.
  HnswIndex cosine(2, small_config(DistanceMetric::Cosine));
  ASSERT_TRUE(cosine.insert(1, {0, 0}).ok());
  ASSERT_TRUE(cosine.insert(2, {1, 1}).ok());
  const auto c64 = cosine.search_exact_f64(std::vector<float>{1, 0}, 5);
  ASSERT_EQ(c64->size(), 2u);
  EXPECT_EQ((*c64)[0].id, VectorId{2});
  EXPECT_NEAR((*c64)[0].distance, 1.0 - std::sqrt(0.5), 1e-6);
  EXPECT_TRUE(std::isnan((*c64)[1].distance));
  const auto c32 = cosine.search_exact(std::vector<float>{1, 0}, 5);
  EXPECT_EQ((*c32)[1], (SearchHit{1, 1.0f}));
}

// The exact scan passes over rows whose first elements (with, for cosine and
// dot, the norm of the rest) already bound their distance beyond the k-th
// best. Whatever the metric, the stored form and the width, and whatever the
// data (rows that share the query's leading elements so that nothing is
// passed over, rows far from it, copies at equal distance, rows of large,
// tiny or zero norm, non-finite elements, a zero query), the result is the
// head of the full exact order, distances bit for bit.
TEST(HnswSearch, ExactScanMatchesTheFullOrder) {
  constexpr size_t kRows = 3000;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    DistanceMetric metric;
    bool normalize;
  } metrics[] = {{DistanceMetric::Euclidean, true},
                 {DistanceMetric::Cosine, true},
                 {DistanceMetric::Cosine, false},  // rows and queries of any norm
                 {DistanceMetric::DotProduct, true}};
  for (const auto& [metric, normalize] : metrics) {
    for (Precision precision : {Precision::F32, Precision::F16, Precision::BF16}) {
      for (size_t dim : {64, 100, 128}) {
        SCOPED_TRACE(::testing::Message()
                     << "metric " << static_cast<int>(metric) << " normalize " << normalize
                     << " precision " << static_cast<int>(precision) << " dim " << dim);
        HnswConfig config = small_config(metric);
        config.precision = precision;
        config.rng_config.normalize_vectors = normalize;
        HnswIndex index(dim, config);
        std::vector<float> data = testing::gaussian_mixture(kRows, dim, 12, 7, 0.2f);
        const std::vector<float> probe = testing::row(data, dim, 11);
        // Blocks of 500 rows: the mixture; rows with the probe's first 48
        // elements, so that nothing is passed over; the mixture, every
        // tenth row scaled up (they lead a dot order); rows equal to the
        // probe but for small steps in their first 32 elements, whose
        // distance is all in the part the scan bounds by; the mixture; the
        // probe's first elements again.
        for (size_t i = 0; i < kRows; ++i) {
          float* r = data.data() + i * dim;
          if (i / 500 == 1 || i / 500 == 5) std::copy(probe.begin(), probe.begin() + 48, r);
          if (i / 500 == 2 && i % 10 == 0)
            for (size_t j = 0; j < dim; ++j) r[j] *= 1.0f + static_cast<float>(i % 7);
          if (i / 500 != 3) continue;
          std::copy(probe.begin(), probe.end(), r);
          for (size_t j = 0; j < 32; ++j)
            r[j] += 0.001f * static_cast<float>((i * 7919 + j * 104729) % 101);
        }
        for (size_t copy : {1700, 2600, 2999}) {  // equal distances, ordered by number
          std::copy(probe.begin(), probe.end(), data.begin() + copy * dim);
          data[copy * dim + dim - 1] += 0.25f;
        }
        data[40 * dim + dim - 1] = nan;
        data[41 * dim] = inf;
        data[42 * dim + 50] = -inf;
        std::fill_n(data.begin() + 43 * dim, dim, 0.0f);  // a zero row, and query
        for (size_t j = 0; j < dim; ++j) {
          data[44 * dim + j] = 1e-12f * probe[j];  // below the zero-norm rule
          data[45 * dim + j] = 1e19f * probe[j];   // its squares overflow
          data[46 * dim + j] = -probe[j];
        }
        for (size_t d = 0; d < kRows; ++d) {
          ASSERT_TRUE(
              raw(index).store_vector(d, raw(index).quantize(testing::row(data, dim, d))).ok());
          ASSERT_TRUE(raw(index).store_internal_node(d, 1000 + d, 0).ok());
          raw(index).map_node(1000 + d, d);
        }
        std::vector<float> wide(dim);
        for (size_t q : {11, 40, 41, 43, 45, 999, 2100}) {
          const std::vector<float> query = testing::row(data, dim, q);
          const std::vector<float> prepared = raw(index).prepare_query(query);
          std::vector<std::pair<float, InternalId>> want;
          for (InternalId d = 0; d < kRows; ++d)
            want.push_back(
                {raw(index).f32_distance(prepared.data(),
                                         raw(index).node_f32(*raw(index).node(d), wide.data())),
                 d});
          std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
            return !std::isnan(a.first) && (std::isnan(b.first) || a.first < b.first);
          });
          for (uint64_t k : {size_t{1}, size_t{10}, size_t{57}, kRows}) {
            const auto hits = index.search_exact(query, k);
            ASSERT_TRUE(hits.ok());
            ASSERT_EQ(hits->size(), k);
            for (size_t i = 0; i < k; ++i) {
              ASSERT_EQ((*hits)[i].id, VectorId{1000 + want[i].second})
                  << "query " << q << " k " << k << " rank " << i;
              ASSERT_EQ(std::bit_cast<uint32_t>((*hits)[i].distance),
                        std::bit_cast<uint32_t>(want[i].first));
            }
          }
        }
      }
    }
  }
}

// The full order over the current nodes, nearest first (NaN last, equal
// distances by dense number), as (distance, id) pairs.
std::vector<std::pair<float, VectorId>> full_exact_order(const HnswIndex& index,
                                                         const std::vector<float>& query) {
  const std::vector<float> prepared = raw(index).prepare_query(query);
  std::vector<float> wide(index.dimension());
  std::vector<std::pair<float, VectorId>> all;
  for (InternalId d = 0; d < index.node_extent(); ++d) {
    const HnswNode* n = raw(index).node(d);
    if (n == nullptr || n->superseded()) continue;
    all.push_back(
        {raw(index).f32_distance(prepared.data(), raw(index).node_f32(*n, wide.data())), n->id});
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return !std::isnan(a.first) && (std::isnan(b.first) || a.first < b.first);
  });
  return all;
}

// A ceiling holds only while the heap ends full within it: handed one below
// the k-th distance (0, just under it, half its size under it), the scan
// must walk the rows again without it and answer the full exact order.
TEST(HnswSearch, ExactScanWalksAgainPastATightCeiling) {
  constexpr size_t kDim = 64, kRows = 2000;
  const std::vector<float> data = testing::gaussian_mixture(kRows + 1, kDim, 8, 3, 0.2f);
  const std::vector<float> query = testing::row(data, kDim, kRows);  // not stored
  for (DistanceMetric metric :
       {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric));
    HnswIndex index(kDim, small_config(metric));
    for (InternalId d = 0; d < kRows; ++d) {
      ASSERT_TRUE(
          raw(index).store_vector(d, raw(index).quantize(testing::row(data, kDim, d))).ok());
      ASSERT_TRUE(raw(index).store_internal_node(d, 1000 + d, 0).ok());
      raw(index).map_node(1000 + d, d);
    }
    raw(index).extend_exact_sketch();
    const auto want = full_exact_order(index, query);
    const std::vector<float> prepared = raw(index).prepare_query(query);
    for (size_t keep : {1, 10, 100}) {
      const float kth = want[keep - 1].first;
      for (float ceiling : {0.0f, std::nextafter(kth, -1e30f), kth - 0.5f * std::fabs(kth)}) {
        if (!(ceiling < kth)) continue;  // not too tight: nothing to walk again for
        PrefixBoundedScan scan(raw(index).exact_rows(kRows), prepared.data(), kDim, metric,
                               resolve_index_distance_f32(metric, kDim), keep);
        ASSERT_TRUE(scan.bounded());
        const std::vector<FastCandidate> got = scan.run(ceiling);
        ASSERT_EQ(got.size(), keep) << "keep " << keep << " ceiling " << ceiling;
        for (size_t i = 0; i < keep; ++i) {
          ASSERT_EQ(raw(index).node(got[i].dense)->id, want[i].second)
              << "keep " << keep << " ceiling " << ceiling << " rank " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i].distance),
                    std::bit_cast<uint32_t>(want[i].first));
        }
      }
    }
  }
}

// The exact scan's sketch is built on its first call and extended by later
// ones: rows stored after it, a number whose node is published only after
// a search passed it, and nodes superseded after their rows were written
// must all be answered as the full exact order answers them, at every
// instruction-set level this processor has.
TEST(HnswSearch, ExactSketchFollowsLaterChanges) {
  constexpr size_t kDim = 96, kFirst = 1500, kLater = 700;
  const std::vector<float> data = testing::gaussian_mixture(kFirst + kLater, kDim, 10, 5, 0.2f);
  const std::vector<float> probe = testing::row(data, kDim, 7);
  const auto expect_full_order = [&](const HnswIndex& index, const char* step) {
    for (size_t q : {size_t{7}, size_t{300}, kFirst + 10}) {
      const std::vector<float> query = testing::row(data, kDim, q);
      const auto want = full_exact_order(index, query);
      for (uint64_t k : {1, 10, 40}) {
        const auto hits = index.search_exact(query, k);
        ASSERT_TRUE(hits.ok());
        ASSERT_EQ(hits->size(), k) << step;
        for (size_t i = 0; i < k; ++i) {
          ASSERT_EQ((*hits)[i].id, want[i].second) << step << " query " << q << " rank " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>((*hits)[i].distance),
                    std::bit_cast<uint32_t>(want[i].first))
              << step;
        }
      }
    }
  };
  const SimdCapability detected = detect_simd_capability();
  for (SimdCapability level : {SimdCapability::Scalar, SimdCapability::Sse41, SimdCapability::Avx2,
                               SimdCapability::Avx512}) {
    if (level > detected) continue;
    for (DistanceMetric metric :
         {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
      for (Precision precision : {Precision::F32, Precision::BF16}) {
        SCOPED_TRACE(::testing::Message()
                     << "level " << static_cast<int>(level) << " metric "
                     << static_cast<int>(metric) << " precision " << static_cast<int>(precision));
        ASSERT_TRUE(force_simd_capability_for_testing(level));
        HnswConfig config = small_config(metric);
        config.precision = precision;
        HnswIndex index(kDim, config);
        const auto store = [&](InternalId d, VectorId id, std::vector<float> v) {
          ASSERT_TRUE(raw(index).store_vector(d, raw(index).quantize(std::move(v))).ok());
          ASSERT_TRUE(raw(index).store_internal_node(d, id, 0).ok());
          raw(index).map_node(id, d);
        };
        for (InternalId d = 0; d < kFirst; ++d) store(d, d, testing::row(data, kDim, d));
        expect_full_order(index, "first rows");  // builds the sketch
        // Later rows, the nearest of them copies of the probe (each leads
        // the probe's order), and number `held` stored but not yet
        // published: the next search passes it as a hole.
        const InternalId held = kFirst + 50;
        for (InternalId d = kFirst; d < kFirst + kLater; ++d) {
          std::vector<float> v = testing::row(data, kDim, d);
          if (d % 100 == 0) {
            v = probe;
            v[kDim - 1] += 1e-3f * static_cast<float>(d / 100);
          }
          if (d != held) store(d, d, v);
        }
        std::vector<float> nearest = probe;
        nearest[kDim - 1] += 1e-4f;
        ASSERT_TRUE(raw(index).store_vector(held, raw(index).quantize(nearest)).ok());
        expect_full_order(index, "later rows");
        ASSERT_TRUE(raw(index).store_internal_node(held, held, 0).ok());
        raw(index).map_node(held, held);
        expect_full_order(index, "hole published");
        // Ids of the probe's nearest rows move to far vectors: their old
        // rows, written into the sketch, are superseded.
        const std::vector<float> far(kDim, 50.0f);
        InternalId next = kFirst + kLater;
        for (VectorId id : {VectorId{7}, VectorId{kFirst}, VectorId{held}}) store(next++, id, far);
        expect_full_order(index, "superseded");
        reset_simd_capability_for_testing();
      }
    }
  }
  reset_simd_capability_for_testing();
}

// Over a built graph the exact scan starts from a ceiling that a graph
// search finds; it must still answer as the full exact order, also when the
// graph leads to superseded rows (ids moved away from the query) and when
// more results are asked for than a ceiling is taken for.
TEST(HnswSearch, ExactSearchOverAGraphMatchesTheFullOrder) {
  constexpr size_t kDim = 64, kRows = 3000;
  const std::vector<float> data = testing::gaussian_mixture(kRows, kDim, 12, 9, 0.2f);
  const std::vector<float> query = testing::row(data, kDim, 5);
  for (DistanceMetric metric :
       {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric));
    HnswIndex index(kDim, small_config(metric));
    std::vector<VectorId> ids(kRows);
    for (size_t i = 0; i < kRows; ++i) ids[i] = i;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(index.insert_batch_contiguous(ids, data, kDim).ok());
    (void)::testing::internal::GetCapturedStderr();
    for (const char* step : {"built", "nearest ids moved away"}) {
      const auto want = full_exact_order(index, query);
      for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{40}, uint64_t{300}}) {
        const auto hits = index.search_exact(query, k);
        ASSERT_TRUE(hits.ok());
        ASSERT_EQ(hits->size(), k) << step;
        for (size_t i = 0; i < k; ++i) {
          ASSERT_EQ((*hits)[i].distance, want[i].first) << step << " k " << k << " rank " << i;
          ASSERT_EQ((*hits)[i].id, want[i].second) << step << " k " << k << " rank " << i;
        }
      }
      // The ten nearest ids get far vectors: their old rows stay in the
      // graph, superseded.
      for (size_t i = 0; i < 10; ++i)
        ASSERT_TRUE(index.insert(want[i].second, std::vector<float>(kDim, -40.0f)).ok());
    }
  }
}

// The exact scan walks the node storage chunk by chunk: nodes at the first
// and last numbers of chunks, in chunks with holes and past a chunk that was
// never mapped are each found once; a superseded node is not reported.
TEST(HnswSearch, ExactSearchAcrossStorageChunks) {
  HnswIndex index(2, small_config(DistanceMetric::Euclidean));
  struct Placed {
    InternalId dense;
    VectorId id;
    float x;
  };
  // Chunks hold 1024, 2048, 4096, 8192, ... numbers; [7168, 15360) stays unmapped.
  const Placed placed[] = {{0, 100, 9},    {1023, 101, 1}, {1024, 102, 7},  {3071, 103, 3},
                           {3072, 104, 5}, {7167, 105, 2}, {20000, 106, 8}, {20001, 104, 4}};
  for (const Placed& p : placed) {
    ASSERT_TRUE(raw(index).store_vector(p.dense, raw(index).quantize({p.x, 0})).ok());
    ASSERT_TRUE(raw(index).store_internal_node(p.dense, p.id, 0).ok());
    raw(index).map_node(p.id, p.dense);  // 20001 supersedes 3072 for id 104
  }
  const auto hits = index.search_exact(std::vector<float>{0, 0}, 100);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(*hits, (std::vector<SearchHit>{
                       {101, 1}, {105, 2}, {103, 3}, {104, 4}, {102, 7}, {106, 8}, {100, 9}}));
  const auto top = index.search_exact(std::vector<float>{6.9f, 0}, 2);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].id, VectorId{102});
  EXPECT_EQ((*top)[1].id, VectorId{106});
}

TEST(HnswSearch, NonFiniteVectorsRankLast) {
  HnswIndex index(2, small_config(DistanceMetric::Euclidean));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(index.insert(1, {nan, 0}).ok());
  ASSERT_TRUE(index.insert(2, {1, 1}).ok());
  ASSERT_TRUE(index.insert(3, {0, 1}).ok());
  const auto hits = index.search(std::vector<float>{0, 0}, 3);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].id, VectorId{3});
  EXPECT_EQ((*hits)[2].id, VectorId{1});
  const auto exact = index.search_exact(std::vector<float>{0, 0}, 3);
  EXPECT_EQ((*exact)[2].id, VectorId{1});
}

TEST(HnswSearch, HalfPrecisionStorage) {
  for (Precision p : {Precision::F16, Precision::BF16}) {
    HnswConfig c = small_config(DistanceMetric::Euclidean);
    c.precision = p;
    HnswIndex index(4, c);
    ASSERT_TRUE(index.insert(1, {0.1f, 0.2f, 0.3f, 0.4f}).ok());
    ASSERT_TRUE(index.insert(2, {1.0f, 1.0f, 1.0f, 1.0f}).ok());
    const std::vector<float> q{0.1f, 0.2f, 0.3f, 0.5f};
    const auto hits = index.search(q, 2);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].id, VectorId{1});
    const float want = raw(index).calculate_distance(
        QuantizedVector::from_f32(q, p), QuantizedVector::from_f32({0.1f, 0.2f, 0.3f, 0.4f}, p));
    EXPECT_EQ((*hits)[0].distance, want);
    EXPECT_EQ((*index.search_exact(q, 1))[0].distance, want);
    EXPECT_EQ(raw(index).node_vector(*raw(index).node(0)).precision(), p);
  }
}

// Once a codebook is trained the graph measures with PQ distances: every
// path reads vectors in place and must give calculate_distance_pq's value.
TEST(HnswSearch, TrainedCodebookDistancesMatchTheQuantizedForm) {
  constexpr size_t kDim = 16, kRows = 1100;
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    HnswConfig config = small_config(metric);
    config.rng_config.enable_pq = true;
    config.rng_config.pq_segments = 4;
    config.rng_config.pq_bits = 4;
    config.rng_config.pq_train_threshold = 1000;
    HnswIndex index(kDim, config);
    const auto data = testing::gaussian_mixture(kRows, kDim, 8, 3, 0.3f);
    testing::insert_all(index, data, kDim);
    ASSERT_EQ(raw(index).train_product_quantization().ok(), true);
    const std::vector<float> q = raw(index).prepare_query(testing::row(data, kDim, 5));
    const QuantizedVector qq = QuantizedVector::from_f32(q, Precision::F32);
    for (InternalId d = 0; d < 50; ++d) {
      const HnswNode* n = raw(index).node(d);
      ASSERT_NE(n, nullptr);
      float want = raw(index).calculate_distance_pq(qq, raw(index).node_vector(*n));
      if (std::isnan(want)) want = std::numeric_limits<float>::infinity();
      EXPECT_EQ(raw(index).graph_distance(q.data(), d), want) << d;
    }
    auto hits = index.search(testing::row(data, kDim, 5), 5);
    ASSERT_TRUE(hits.ok()) << hits.error();
    EXPECT_EQ(hits->size(), 5u);
    EXPECT_EQ(testing::graph_faults(index), "");
  }
}

}  // namespace
}  // namespace lirndb_index

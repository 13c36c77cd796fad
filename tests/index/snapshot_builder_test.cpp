// SnapshotBuilder over several batches stored on the pool at once: ids given
// more than once go to their last node whatever the order the pool maps
// them in, and a reader gives back what was built, in breadth-first order.
#include "lirndb-index/src/snapshot_builder.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <bit>
#include <map>

#include "index/support/hnsw_fixtures.h"
#include "index/support/hnsw_peer.h"

namespace lirndb_index {
namespace {

HnswConfig tiny_caps() {
  HnswConfig c;
  c.metric = DistanceMetric::Euclidean;
  c.max_connections = 4;
  c.max_connections_layer0 = 4;
  return c;
}

TEST(SnapshotBuilder, RepeatedIdsAcrossBatchesGoToTheirLastNode) {
  // 200k nodes of 2 values are several batches; 30k distinct ids.
  constexpr uint64_t kNodes = 200000, kIds = 30000;
  SnapshotBuilder b(2, tiny_caps(), kNodes);
  for (uint64_t i = 0; i < kNodes; ++i) {
    const std::span<float> v = b.begin_node(i % kIds);
    ASSERT_FALSE(b.failed()) << b.error();
    v[0] = static_cast<float>(i);
    v[1] = 0.0f;
    const VectorId next = (i + 1) % kIds;
    ASSERT_TRUE(b.add_list(std::span<const VectorId>(&next, 1)));
    ASSERT_TRUE(b.end_node(0)) << b.error();
  }
  auto built = b.finish(VectorId{0}, 0);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(b.replaced_ids());
  const HnswIndex& index = **built;
  EXPECT_EQ(index.len(), kIds);
  EXPECT_EQ(raw(index).dense_count(), kNodes);
  for (uint64_t id = 0; id < kIds; id += 997) {
    const uint64_t last = kNodes - 1 - ((kNodes - 1 - id) % kIds);
    EXPECT_EQ(raw(index).node_id_to_dense(id), InternalId(last)) << id;
  }
  // The reader gives each id once, with the last node's vector and list.
  const SnapshotReader reader(index);
  ASSERT_EQ(reader.size(), kIds);
  SnapshotReader::Cursor node(reader);
  std::map<VectorId, float> first_value;
  for (size_t i = 0; i < reader.size(); ++i) {
    node.seek(i);
    first_value[node.id()] = node.vector()[0];
    const auto list = node.list(0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (node.id() + 1) % kIds);
  }
  EXPECT_EQ(first_value[7], static_cast<float>(kNodes - 1 - ((kNodes - 1 - 7) % kIds)));
  // The entry point is the node id 0 names now.
  ASSERT_TRUE(reader.entry().has_value());
  EXPECT_EQ(reader.entry()->id, VectorId{0});
}

// The reader hands out nodes breadth first over layer 0 from the entry point,
// in list order, then the nodes that walk does not reach; an index built
// from that order is numbered in it, and reading it again gives it again.
TEST(SnapshotBuilder, ReaderOrderIsBreadthFirstFromTheEntryAndStable) {
  // Lists by id: 0 -> 2 1, 1 -> 3, 2 -> 4, 3 -> (none), 4 -> 0, 5 -> 3.
  // Node 5 is linked to nobody; the nodes are given in id order.
  const std::vector<std::vector<VectorId>> lists = {{2, 1}, {3}, {4}, {}, {0}, {3}};
  auto build = [&](const std::vector<VectorId>& order, VectorId entry) {
    SnapshotBuilder b(2, tiny_caps(), order.size());
    for (const VectorId id : order) {
      const std::span<float> v = b.begin_node(id);
      EXPECT_FALSE(b.failed()) << b.error();
      v[0] = static_cast<float>(id);
      v[1] = 0.0f;
      EXPECT_TRUE(b.add_list(lists[static_cast<size_t>(id)]));
      EXPECT_TRUE(b.end_node(0)) << b.error();
    }
    auto built = b.finish(entry, 0);
    EXPECT_TRUE(built.ok()) << built.error();
    return *built;
  };
  auto order_of = [](const HnswIndex& index) {
    const SnapshotReader reader(index);
    SnapshotReader::Cursor node(reader);
    std::vector<VectorId> out;
    for (size_t i = 0; i < reader.size(); ++i) {
      node.seek(i);
      out.push_back(node.id());
    }
    return out;
  };
  const std::vector<VectorId> breadth_first = {0, 2, 1, 4, 3, 5};
  const auto given = build({0, 1, 2, 3, 4, 5}, 0);
  EXPECT_EQ(order_of(*given), breadth_first);
  const auto rebuilt = build(breadth_first, 0);
  for (size_t i = 0; i < breadth_first.size(); ++i)
    EXPECT_EQ(raw(*rebuilt).node_id_to_dense(breadth_first[i]), InternalId(i));
  EXPECT_EQ(order_of(*rebuilt), breadth_first);
  // From another entry the walk starts there.
  EXPECT_EQ(order_of(*build({0, 1, 2, 3, 4, 5}, 4)), (std::vector<VectorId>{4, 0, 2, 1, 3, 5}));
}

// An index rebuilt from what its reader gives keeps every row's tail norm
// (the exact scan's cosine and dot bound) and answers exact searches with the
// same ids and distance bits, for every stored form.
TEST(SnapshotBuilder, RebuiltIndexKeepsTailNormsAndExactResults) {
  constexpr size_t kDim = 64, kRows = 600;
  const std::vector<float> data = testing::gaussian_mixture(kRows, kDim, 6, 3, 0.3f);
  for (const DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    for (const Precision precision : {Precision::F32, Precision::F16, Precision::BF16}) {
      SCOPED_TRACE(static_cast<int>(metric) * 10 + static_cast<int>(precision));
      HnswConfig config = tiny_caps();
      config.metric = metric;
      config.precision = precision;
      HnswIndex original(kDim, config);
      for (size_t i = 0; i < kRows; ++i)
        ASSERT_TRUE(original.insert(VectorId{i}, testing::row(data, kDim, i)).ok());

      const SnapshotReader reader(original);
      SnapshotReader::Cursor node(reader);
      SnapshotBuilder b(kDim, config, reader.size());
      for (size_t i = 0; i < reader.size(); ++i) {
        node.seek(i);
        const std::span<float> v = b.begin_node(node.id());
        ASSERT_FALSE(b.failed()) << b.error();
        std::copy(node.vector(), node.vector() + kDim, v.begin());
        for (uint32_t l = 0; l <= node.level(); ++l) ASSERT_TRUE(b.add_list(node.list(l)));
        ASSERT_TRUE(b.end_node(node.level())) << b.error();
      }
      const auto entry = reader.entry();
      ASSERT_TRUE(entry.has_value());
      auto built = b.finish(entry->id, entry->level);
      ASSERT_TRUE(built.ok()) << built.error();
      const HnswIndex& rebuilt = **built;

      for (size_t i = 0; i < kRows; ++i) {
        const InternalId a = *raw(original).node_id_to_dense(VectorId{i});
        const InternalId r = *raw(rebuilt).node_id_to_dense(VectorId{i});
        ASSERT_EQ(std::bit_cast<uint32_t>(raw(rebuilt).node(r)->tail_norm),
                  std::bit_cast<uint32_t>(raw(original).node(a)->tail_norm))
            << i;
      }
      for (size_t q : {5, 333}) {
        const auto want = original.search_exact(testing::row(data, kDim, q), 10);
        const auto got = rebuilt.search_exact(testing::row(data, kDim, q), 10);
        ASSERT_TRUE(want.ok() && got.ok());
        ASSERT_EQ(got->size(), want->size());
        for (size_t i = 0; i < want->size(); ++i) {
          EXPECT_EQ((*got)[i].id, (*want)[i].id);
          EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].distance),
                    std::bit_cast<uint32_t>((*want)[i].distance));
        }
      }
    }
  }
}

// Layer-0 lists wait in their nodes until every node is known; what comes
// back is the list translated, whatever the ids (large ones included), and
// a list longer than the node's room is kept aside and judged translated.
TEST(SnapshotBuilder, ListsComeBackTranslatedFromWhereTheyWaited) {
  constexpr VectorId kLarge = VectorId{1} << 40;  // above 2^31
  const VectorId ids[] = {1, 2, 3, kLarge, 5, 6, 7, 8, 9, 10};
  struct Case {
    const char* what;
    std::vector<VectorId> list;      // node 1's layer-0 list
    std::vector<VectorId> expected;  // as ids, when it loads
    const char* error;
  };
  // tiny_caps(): a layer-0 list holds 8 ids.
  const Case cases[] = {
      {"fits, with a large id and ids of no node",
       {3, kLarge, 99, 5, VectorId{1} << 50},
       {3, kLarge, 5},
       nullptr},
      {"itself (id 2) and repeats left out", {2, 3, 3, kLarge, 2, kLarge}, {3, kLarge}, nullptr},
      {"longer than its room, fits once translated",
       {3, 5, 3, 5, 3, 5, 3, 5, 3, 5, 6, kLarge},
       {3, 5, 6, kLarge},
       nullptr},
      {"longer than its room translated",
       {1, 3, kLarge, 5, 6, 7, 8, 9, 10},
       {},
       "Invalid snapshot: node 1 lists 9 neighbours on layer 0, at most 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotBuilder b(2, tiny_caps(), std::size(ids));
    for (size_t i = 0; i < std::size(ids); ++i) {
      const std::span<float> v = b.begin_node(ids[i]);
      ASSERT_FALSE(b.failed()) << b.error();
      v[0] = static_cast<float>(i);
      v[1] = 1.0f;
      const std::vector<VectorId> next{ids[(i + 1) % std::size(ids)]};
      ASSERT_TRUE(b.add_list(i == 1 ? c.list : next));
      ASSERT_TRUE(b.end_node(0)) << b.error();
    }
    auto built = b.finish(ids[0], 0);
    if (c.error != nullptr) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error(), c.error);
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.error();
    const HnswIndex& index = **built;
    std::vector<InternalId> dense(8);
    const auto list_of = [&](InternalId d) {
      const uint32_t n = raw(index).neighbors(*raw(index).node(d), 0).read(dense.data());
      std::vector<VectorId> out;
      for (uint32_t i = 0; i < n; ++i) out.push_back(raw(index).node(dense[i])->id);
      return out;
    };
    EXPECT_EQ(list_of(1), c.expected);
    EXPECT_EQ(list_of(3), std::vector<VectorId>{5});
    // A node's protected in-edge is the lowest list holding it: node 1's
    // before node 2's for kLarge (node 3).
    EXPECT_EQ(raw(index).neighbors(*raw(index).node(3), 0).parent(), 1u);
  }
}

// Lists given wait in the index's own nodes: building takes little memory
// beside the index (its batches and its id map), not a copy of every list.
TEST(SnapshotBuilder, ListsTakeNoMemoryBesideTheIndex) {
  HnswConfig config = tiny_caps();
  config.max_connections_layer0 = 16;  // lists of 32 ids
  constexpr uint64_t kNodes = 50000;
  SnapshotBuilder b(2, config, kNodes);
  const auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = heap();
  std::vector<VectorId> list(32);
  for (uint64_t i = 0; i < kNodes; ++i) {
    const std::span<float> v = b.begin_node(i);
    ASSERT_FALSE(b.failed()) << b.error();
    v[0] = static_cast<float>(i);
    v[1] = 0.0f;
    for (uint64_t k = 0; k < list.size(); ++k) list[k] = (i + 1 + k) % kNodes;
    ASSERT_TRUE(b.add_list(list));
    ASSERT_TRUE(b.end_node(0)) << b.error();
  }
  // The lists as given come to 50k x 32 x 4 bytes = 6.4 MB; what the build
  // holds beside them (the batches, the id map, whose shards make their room
  // before each insert and so grow a step ahead) stays below 6 MiB, and a
  // copy of the lists would come on top of it.
  EXPECT_LT(heap() - before, size_t{6} << 20);
  auto built = b.finish(VectorId{0}, 0);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(raw(**built).neighbors(*raw(**built).node(7), 0).size(), 32u);
}

TEST(SnapshotBuilder, RefusesWhatTheIndexCannotHold) {
  struct Case {
    const char* what;
    uint64_t level, lists;
    VectorId id;
    const char* error;
  };
  const Case cases[] = {
      {"lists for another level", 1, 1, 5,
       "Invalid snapshot: node 0 has 1 neighbour lists for level 1"},
      {"level above the index's", 17, 18, 5, "Invalid snapshot: node 0 has level 17 above 16"},
      {"the reserved id", 0, 1, kEmptyVectorId,
       "Invalid snapshot: node 0 has the reserved id 340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotBuilder b(2, tiny_caps(), 1);
    b.begin_node(c.id);
    for (uint64_t l = 0; l < c.lists; ++l) b.add_list({});
    EXPECT_FALSE(b.end_node(c.level));
    auto built = b.finish(std::nullopt, 0);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.error);
  }
  // Fewer nodes than stated, and an entry level that disagrees.
  SnapshotBuilder short_of(2, tiny_caps(), 2);
  short_of.begin_node(1);
  short_of.add_list({});
  short_of.end_node(0);
  EXPECT_EQ(short_of.finish(std::nullopt, 0).error(), "Invalid snapshot: 1 of 2 nodes given");
  SnapshotBuilder entry(2, tiny_caps(), 1);
  entry.begin_node(1);
  entry.add_list({});
  entry.end_node(0);
  EXPECT_EQ(entry.finish(VectorId{1}, 3).error(),
            "Invalid snapshot: entry point level 0 disagrees with top layer 3");
}

}  // namespace
}  // namespace lirndb_index

// Neighbour selection and edge upkeep on hand-placed nodes (1-D Euclidean
// index: the distance of two nodes is the gap between their positions).
#include <gtest/gtest.h>

#include <vector>

#include "index/support/hnsw_fixtures.h"
#include "index/support/hnsw_peer.h"
#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {
namespace {

class HnswEdges : public ::testing::Test {
 protected:
  // Places unlinked nodes at the given positions; node i gets dense number i
  // and id 100 + i.
  void make(HnswConfig config, const std::vector<float>& positions, uint32_t level = 0) {
    config.metric = DistanceMetric::Euclidean;
    index_ = std::make_unique<HnswIndex>(1, config);
    for (size_t i = 0; i < positions.size(); ++i) {
      const InternalId d = raw(*index_).allocate_dense_id().value();
      ASSERT_TRUE(raw(*index_).store_vector(d, raw(*index_).quantize({positions[i]})).ok());
      ASSERT_TRUE(raw(*index_).store_internal_node(d, 100 + i, level).ok());
      raw(*index_).map_node(100 + i, d);
    }
  }
  std::vector<InternalId> list(InternalId d, uint32_t layer = 0) {
    std::vector<InternalId> out(raw(*index_).storage_layer0() + raw(*index_).cap_upper());
    out.resize(raw(*index_).neighbors(*raw(*index_).node(d), layer).read(out.data()));
    return out;
  }
  // Adds edges owner -> each of to on layer 0 within a cap of 2, each held.
  void add_all(InternalId owner, const std::vector<InternalId>& to) {
    for (InternalId d : to) EXPECT_TRUE(raw(*index_).add_connection_safe(owner, d, 0, 2)) << d;
  }
  // Marks d as having a parent elsewhere, so its edges are unprotected.
  void parent_elsewhere(InternalId d, InternalId parent) {
    raw(*index_).neighbors(*raw(*index_).node(d), 0).adopt_parent(parent);
  }
  std::unique_ptr<HnswIndex> index_;
};

using Ids = std::vector<InternalId>;

// Linking keeps a candidate on an upper layer unless a kept neighbour lies
// closer to it than the new node does; the list is then filled from the
// rejected ones.
TEST_F(HnswEdges, LinkingChoosesDiverseUpperNeighbours) {
  HnswConfig c;
  c.max_connections = 2;
  c.max_connections_layer0 = 4;
  // 0 at 0.1, 1 at 0.5, 2 at -1.0, 3 at 0 (the node linked last), all on layer 1.
  make(c, {0.1f, 0.5f, -1.0f, 0.0f}, 1);
  const EntryPoint entry{0, 1};
  for (InternalId d : {1u, 2u, 3u})
    (void)raw(*index_).link_node(d, entry, 10, /*honour_connect_mask=*/false);
  // For node 3: 1 lies 0.4 from 0, nearer than 0.5 from 3, and goes; 2 lies
  // 1.1 from 0, farther than 1.0 from 3, and stays (a rule widened to 1.2 x
  // would drop it and fill the list with 1).
  EXPECT_EQ(list(3, 1), (Ids{0, 2}));
  EXPECT_EQ(list(3, 0), (Ids{0, 2}));
  // Three in a row: for node 2, node 0 lies nearer to 1 than to 2 and is
  // rejected; it fills the layer-1 list from the rejects, layer 0 keeps 1 alone.
  make(c, {0.0f, 1.0f, 2.0f}, 1);
  (void)raw(*index_).link_node(1, entry, 10, false);
  (void)raw(*index_).link_node(2, entry, 10, false);
  EXPECT_EQ(list(2, 1), (Ids{1, 0}));
  EXPECT_EQ(list(2, 0), (Ids{1}));
}

TEST_F(HnswEdges, AddConnectionPrunesFullLists) {
  HnswConfig c;
  c.max_connections_layer0 = 2;
  // 0 at 0; 1 at 1; 2 at 2; 3 at 0.5; 4 at 5; 5 at 3.
  make(c, {0.0f, 1.0f, 2.0f, 0.5f, 5.0f, 3.0f});
  for (InternalId d : {1u, 2u, 3u, 4u}) parent_elsewhere(d, 5);
  // 3 links to 1, 2 and 4, so a list may drop them for 3.
  for (InternalId d : {1u, 2u, 4u}) raw(*index_).force_add_reverse_edge(d, 3);

  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 1, 0, 2));
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 2, 0, 2));
  const uint64_t v = raw(*index_).neighbors(*raw(*index_).node(0), 0).version();
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 1, 0, 2));  // already there: no change
  EXPECT_EQ(raw(*index_).neighbors(*raw(*index_).node(0), 0).version(), v);
  // Full: 3 (at 0.5) is kept; 1 and 2 lie closer to 3 than to node 0.
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 3, 0, 2));
  EXPECT_EQ(list(0), (Ids{3}));
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 4, 0, 2));  // room again
  EXPECT_EQ(list(0), (Ids{3, 4}));
  // 5 (at 3) and 4 (at 5) both lie closer to 3: neither is kept.
  EXPECT_FALSE(raw(*index_).add_connection_safe(0, 5, 0, 2));
  EXPECT_EQ(list(0), (Ids{3}));
  EXPECT_FALSE(raw(*index_).add_connection_safe(0, 0, 0, 2));  // never its own neighbour
  EXPECT_FALSE(raw(*index_).add_connection_safe(0, 1, 1, 2));  // above the node's level
}

// A full list drops an entry for a kept neighbour that lies closer to it only
// when that neighbour links to it: otherwise the entry would lose the way in
// the drop counts on, and it fills what room is left instead, nearest first,
// but for one place kept free for the next link. The node being added is
// held or not by the plain rule.
TEST_F(HnswEdges, PruningKeepsAnEntryItsCloserNeighbourDoesNotLink) {
  HnswConfig c;
  c.max_connections_layer0 = 4;
  // 0 at 0; 1 at 1; 2 at 2; 3 at 0.5; 4 at -4; 5 at -9; 6 at 20.
  make(c, {0.0f, 1.0f, 2.0f, 0.5f, -4.0f, -9.0f, 20.0f});
  for (InternalId d : {1u, 2u, 3u, 4u, 5u}) parent_elsewhere(d, 6);
  auto add = [&](InternalId to) { return raw(*index_).add_connection_safe(0, to, 0, 4); };
  for (InternalId d : {1u, 2u, 4u, 5u}) EXPECT_TRUE(add(d)) << d;
  // Full: 3 and 4 are kept by the rule; 1 and 2 lie closer to 3, 5 closer to
  // 4, and neither links to them: the nearest of them, 1, takes the room
  // left but one place.
  EXPECT_TRUE(add(3));
  EXPECT_EQ(list(0), (Ids{3, 4, 1}));
  EXPECT_TRUE(add(2));  // the free place
  EXPECT_EQ(list(0), (Ids{3, 4, 1, 2}));
  // Once 3 links to 1, 1 goes; 5 is not added (4 lies closer to it), though
  // 4 does not link to it, and 2 takes the room left but one place.
  raw(*index_).force_add_reverse_edge(1, 3);
  EXPECT_FALSE(add(5));
  EXPECT_EQ(list(0), (Ids{3, 4, 2}));
}

// The node a full list makes room for is held by the plain rule alone: when a
// kept neighbour lies closer to it, it is not kept for want of a link to it
// (nothing links to it yet), though it is the nearest of the entries kept
// for that reason.
TEST_F(HnswEdges, TheNodeRoomIsMadeForIsNotKeptForWantOfALinkToIt) {
  HnswConfig c;
  c.max_connections_layer0 = 4;
  // 0 at 0; 1 at 1; 2 at -1.1; 3 at 2; 4 at -2.2; 5 at 1.5 (added last); 6 at 20.
  make(c, {0.0f, 1.0f, -1.1f, 2.0f, -2.2f, 1.5f, 20.0f});
  for (InternalId d : {1u, 2u, 3u, 4u, 5u}) parent_elsewhere(d, 6);
  auto add = [&](InternalId to) { return raw(*index_).add_connection_safe(0, to, 0, 4); };
  for (InternalId d : {1u, 2u, 3u, 4u}) EXPECT_TRUE(add(d)) << d;
  // Full: 1 and 2 are kept by the rule; 5 (at 1.5) lies closer to 1 and is
  // not added; 3 and 4, closer to 1 and 2 that do not link to them, take the
  // room left but one place, nearest first.
  EXPECT_FALSE(add(5));
  EXPECT_EQ(list(0), (Ids{1, 2, 3}));
}

// The rule keeps a candidate unless a kept neighbour lies strictly closer to
// it than the owner does: a tie keeps it.
TEST_F(HnswEdges, PruningKeepsACandidateTiedWithAKeptNeighbour) {
  HnswConfig c;
  c.max_connections_layer0 = 2;
  // 0 at 0; 1 at 0 too; 2 at 1, as far from 1 as from 0; 3 at 5; 4 at 9.
  make(c, {0.0f, 0.0f, 1.0f, 5.0f, 9.0f});
  for (InternalId d : {1u, 2u, 3u}) parent_elsewhere(d, 4);
  // Full after 3: 1 is kept first, 2 ties with it and is kept too, 3 has no
  // room.
  add_all(0, {1, 3, 2});
  EXPECT_EQ(list(0), (Ids{1, 2}));
}

TEST_F(HnswEdges, ForcedReverseEdgesAreBounded) {
  HnswConfig c;
  c.max_connections_layer0 = 2;  // storage bound 4
  make(c, {0.0f, 1.0f, 0.5f, 5.0f, 6.0f, 7.0f, 0.25f, 9.0f});
  for (InternalId d = 1; d < 7; ++d) parent_elsewhere(d, 7);
  raw(*index_).force_add_reverse_edge(1, 0);
  raw(*index_).force_add_reverse_edge(2, 0);
  raw(*index_).force_add_reverse_edge(3, 0);  // full, nothing farther: appended past the cap
  EXPECT_EQ(list(0), (Ids{1, 2, 3}));
  raw(*index_).force_add_reverse_edge(6, 0);  // 0.25 replaces the farthest (3 at 5)
  EXPECT_EQ(list(0), (Ids{1, 2, 6}));
  raw(*index_).force_add_reverse_edge(4, 0);
  EXPECT_EQ(list(0), (Ids{1, 2, 6, 4}));
  raw(*index_).force_add_reverse_edge(5, 0);  // at the bound: the farthest (4 at 6) goes
  EXPECT_EQ(list(0), (Ids{1, 2, 6, 5}));
  raw(*index_).force_add_reverse_edge(5, 0);  // already there
  EXPECT_EQ(list(0), (Ids{1, 2, 6, 5}));
}

TEST_F(HnswEdges, ProtectedEdgesSurviveReplacement) {
  HnswConfig c;
  c.max_connections_layer0 = 2;
  make(c, {0.0f, 4.0f, 1.0f, 0.5f});
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 1, 0, 2));  // node 1's only way in: its parent
  EXPECT_EQ(raw(*index_).neighbors(*raw(*index_).node(1), 0).parent(), 0u);
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 2, 0, 2));
  EXPECT_EQ(raw(*index_).neighbors(*raw(*index_).node(2), 0).parent(), 0u);
  // Both entries are protected: a closer node cannot take their place.
  EXPECT_FALSE(raw(*index_).add_connection_safe(0, 3, 0, 2));
  EXPECT_EQ(list(0), (Ids{1, 2}));
}

// A list takes at most half its cap (at least 2) of protected edges: a
// node it holds beyond that gets its protected edge from its next nearest
// candidate with room, so no list fills with them.
TEST_F(HnswEdges, ProtectedEdgesPerListAreBounded) {
  HnswConfig c;
  c.max_connections_layer0 = 2;  // cap 2, storage bound 4: at most 2 protected
  make(c, {0.0f, 1.0f, 2.0f, 0.5f, 0.6f});
  auto parent = [&](InternalId d) {
    return raw(*index_).neighbors(*raw(*index_).node(d), 0).parent();
  };
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 1, 0, 2));
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 2, 0, 2));
  // Held past the cap, but not protected there.
  EXPECT_TRUE(raw(*index_).force_add_reverse_edge(3, 0));
  EXPECT_EQ(list(0), (Ids{1, 2, 3}));
  EXPECT_EQ(parent(1), 0u);
  EXPECT_EQ(parent(3), kNoInternalId);
  // Node 3's nearest candidate (0) has no room left; the next one takes it.
  const std::vector<FastCandidate> cands = {{0.5f, 0}, {0.9f, 4}};
  raw(*index_).ensure_minimum_degree_layer0(3, cands);
  EXPECT_EQ(list(3), (Ids{0}));
  EXPECT_EQ(parent(3), 4u);
  EXPECT_EQ(list(4), (Ids{3}));

  // When no candidate has room, the nearest list with room reached from
  // them is asked, and only it: 2's list, reached after 1's, stays empty.
  make(c, {0.0f, 1.0f, 2.0f, 0.5f});
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 1, 0, 2));
  EXPECT_TRUE(raw(*index_).add_connection_safe(0, 2, 0, 2));
  raw(*index_).adopt_from_nearest(3, 0, std::vector<FastCandidate>{{0.5f, 0}});
  EXPECT_EQ(parent(3), 1u);
  EXPECT_EQ(list(0), (Ids{1, 2, 3}));
  EXPECT_EQ(list(1), (Ids{3}));
  EXPECT_TRUE(list(2).empty());
}

TEST_F(HnswEdges, EnsureMinimumDegree) {
  HnswConfig c;
  make(c, {0.0f});
  raw(*index_).ensure_minimum_degree_layer0(0, {});  // alone: nothing to do
  EXPECT_TRUE(list(0).empty());

  make(c, {0.0f, 1.0f});
  ASSERT_TRUE(raw(*index_).raise_entry_point(0, 0));
  raw(*index_).ensure_minimum_degree_layer0(1, {});  // no candidate: the entry point, both ways
  EXPECT_EQ(list(1), (Ids{0}));
  EXPECT_EQ(list(0), (Ids{1}));

  make(c, {0.0f, 1.0f, 2.0f});
  const std::vector<FastCandidate> cands = {{0.0f, 2}, {2.0f, 0}, {1.0f, 1}};
  raw(*index_).ensure_minimum_degree_layer0(2, cands);  // the nearest other candidate
  EXPECT_EQ(list(2), (Ids{1}));
  EXPECT_EQ(list(1), (Ids{2}));
}

}  // namespace
}  // namespace lirndb_index

// HnswIndex model: configuration defaults, construction, the entry-point
// word, dense numbers, level sampling, the per-thread scratch and the slab.
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <thread>

#include "index/support/hnsw_peer.h"
#include "lirndb-index/src/chunked_slab.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/scratch_buffers.h"

namespace lirndb_index {
namespace {

// Pins down the parts an HNSW index is built from, using small objects whose exact state can be
// worked out by hand. The index tests go through raw() to store nodes, map ids and raise the entry
// point one step at a time, without the full insert path. Storing a node, mapping an id to it and
// making it the entry are separate steps, and each is checked by reading back what it left. The
// scratch buffers and the slab are tested on their own, with no index around them.
TEST(HnswModel, DefaultsAndNewIndex) {
  const HnswConfig c;
  EXPECT_EQ(c.max_connections, 32u);
  EXPECT_EQ(c.max_connections_layer0, 64u);
  EXPECT_EQ(c.ef_construction, 256u);
  EXPECT_EQ(c.ef_search, 500u);
  // Comparing the bits catches a change in the last place. The value is about 0.2885, or 1/ln 32,
  // which makes the chance of leaving level 0 1 in 32, as RandomLevel checks.
  EXPECT_EQ(std::bit_cast<uint32_t>(c.level_multiplier), 0x3E93BB63u);
  EXPECT_EQ(c.metric, DistanceMetric::Cosine);
  EXPECT_EQ(c.precision, Precision::F32);
  EXPECT_TRUE(c.rng_config.flag_1 && c.rng_config.flag_2 && c.rng_config.flag_3);
  EXPECT_TRUE(c.rng_config.normalize_vectors);
  EXPECT_FALSE(c.rng_config.flag_5 || c.rng_config.flag_6 || c.rng_config.enable_pq);
  EXPECT_EQ(c.rng_config.pq_segments, 8u);
  EXPECT_EQ(c.rng_config.pq_bits, 8u);
  EXPECT_EQ(c.rng_config.pq_train_threshold, 50000u);

  HnswIndex index(128, c);
  EXPECT_EQ(raw(index).entry_point_word(), 0u);
  EXPECT_EQ(raw(index).entry_dense_id(), kNoInternalId);
  EXPECT_EQ(index.len(), 0u);
  EXPECT_EQ(raw(index).dense_count(), 0u);
  // The stride starts at twice max_connections (2 * 32), not at the layer-0 cap, which only
  // happens to be 64 as well.
  EXPECT_EQ(raw(index).flat_stride(), 64u);
  EXPECT_EQ(index.ef_search(), 500u);
  EXPECT_EQ(raw(index).node(0), nullptr);
  EXPECT_FALSE(raw(index).dense_to_node_id(0).has_value());

  // A dimension or caps of 0 are kept; such an index still works.
  HnswConfig zero;
  zero.max_connections = zero.max_connections_layer0 = 0;
  HnswIndex tiny(0, zero);
  EXPECT_TRUE(tiny.insert(1, {}).ok());
  // The second insert is the one that has a neighbour to link to, so it meets the caps of 0.
  EXPECT_TRUE(tiny.insert(2, {}).ok());
  EXPECT_EQ(tiny.len(), 2u);
}

TEST(HnswModel, EntryPointRule) {
  HnswIndex index(2, HnswConfig{});
  for (InternalId d = 0; d < 4; ++d)
    ASSERT_TRUE(raw(index).store_internal_node(d, d, d == 0 ? 0 : 2).ok());
  struct Step {
    InternalId dense;
    uint32_t level;
    bool raised;
    InternalId entry;
    uint32_t top;
  };
  const Step steps[] = {
      {0, 0, true, 0, 0},   // first node
      {1, 0, false, 0, 0},  // a tie keeps the older one
      {2, 2, true, 2, 2},   // strictly higher replaces it
      {3, 2, false, 2, 2},
  };
  for (const Step& s : steps) {
    // The steps build on each other, so their order matters. The level passed in decides, not the
    // stored one: node 1 is stored at level 2 but offered at 0, and loses the tie against node 0.
    EXPECT_EQ(raw(index).raise_entry_point(s.dense, s.level), s.raised) << s.dense;
    const auto e = raw(index).entry_point();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->dense, s.entry);
    EXPECT_EQ(e->level, s.top);
    EXPECT_EQ(raw(index).entry_dense_id(), s.entry);
  }
  // The word packs a present bit, the level from bit 56 up and the dense number in the low bits.
  // Without the present bit, node 0 at level 0 would read the same as an empty index.
  EXPECT_EQ(raw(index).entry_point_word(), HnswIndex::kEntryPresent | (uint64_t{2} << 56) | 2u);
  EXPECT_FALSE(raw(index).decode_entry_word(0).has_value());
  // A level without the present bit still decodes to no entry.
  EXPECT_FALSE(raw(index).decode_entry_word(uint64_t{5} << 56).has_value());
}

TEST(HnswModel, NodesDenseNumbersAndIds) {
  HnswIndex index(2, HnswConfig{});
  ASSERT_TRUE(raw(index).store_internal_node(5, 500, 1).ok());  // a gap below 5
  EXPECT_EQ(raw(index).node(3), nullptr);
  EXPECT_EQ(raw(index).dense_to_node_id(5), VectorId{500});
  EXPECT_FALSE(raw(index).dense_to_node_id(6).has_value());
  EXPECT_FALSE(raw(index).store_internal_node(5, 501, 0).ok());  // written once

  // The id map is separate from the node table: node 5 was stored for id 500, and number 7 has no
  // node at all, yet both can be mapped to.
  raw(index).map_node(10, 5);
  raw(index).map_node(11, 7);
  raw(index).map_node(12, 5);
  const VectorId ids[] = {12, 99, 11, 10};  // 99 is not in the map
  // Order and duplicates are kept and unknown ids are dropped: 12 gives 5, 99 gives nothing, 11
  // gives 7, 10 gives 5.
  const auto dense = raw(index).node_ids_to_dense(ids);
  EXPECT_EQ(std::vector<InternalId>(dense.begin(), dense.end()),
            (std::vector<InternalId>{5, 7, 5}));

  // Replacing an id's node marks the older node superseded.
  ASSERT_TRUE(raw(index).store_internal_node(6, 10, 0).ok());
  raw(index).map_node(10, 6);
  // Id 12 still maps to node 5, but the mark belongs to the node, so moving id 10 away is enough
  // to set it.
  EXPECT_TRUE(raw(index).node(5)->superseded());
  EXPECT_FALSE(raw(index).node(6)->superseded());
}

TEST(HnswModel, RandomLevel) {
  HnswConfig c;
  HnswIndex a(2, c), b(2, c);
  a.seed_level_generator(9);
  b.seed_level_generator(9);
  size_t above0 = 0;
  for (int i = 0; i < 20000; ++i) {
    // Both generators must draw exactly once per round, or the two sequences drift apart.
    const uint32_t la = raw(a).random_level();
    EXPECT_EQ(la, raw(b).random_level());
    EXPECT_LE(la, 16u);
    above0 += la > 0;
  }
  // P(level >= 1) = 1/32 with the default multiplier.
  EXPECT_NEAR(static_cast<double>(above0) / 20000.0, 1.0 / 32.0, 0.006);

  // The flat index must go on returning 0 after c is changed for the steep one, whose huge
  // multiplier leaves only the cap of 16 to bound the level.
  c.level_multiplier = 0.0f;
  HnswIndex flat(2, c);
  c.level_multiplier = 1e30f;
  HnswIndex steep(2, c);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(raw(flat).random_level(), 0u);
    EXPECT_LE(raw(steep).random_level(), 16u);
  }
}

TEST(HnswModel, ScratchVisitedGrowsAndResets) {
  ScratchBuffers s;
  EXPECT_EQ(s.visited.size_bits(), 16384u);
  EXPECT_FALSE(s.visited.test_and_set(20000));
  EXPECT_TRUE(s.visited.test_and_set(20000));
  // Bit 20000 lies in word 312 (20000 / 64), so 313 words are needed.
  EXPECT_EQ(s.visited.size_words(), 313u);
  for (uint64_t i = 0; i < 20000; i += 3) s.visited.test_and_set(i);  // many words dirty
  s.fast_results.push_back({1.0f, 1});
  const size_t cap = s.fast_results.capacity();
  s.reset();
  EXPECT_EQ(s.visited.size_words(), 313u);
  // 20032 is 313 * 64, so this covers every bit held, including those past 20000.
  for (uint64_t i = 0; i < 20032; ++i) ASSERT_FALSE(s.visited.test(i)) << i;
  EXPECT_TRUE(s.fast_results.empty());
  EXPECT_EQ(s.fast_results.capacity(), cap);

  // A nested lease on one thread gets its own record.
  ScratchLease outer;
  outer->visited.test_and_set(3);
  {
    ScratchLease inner;
    EXPECT_NE(&*inner, &*outer);
    EXPECT_FALSE(inner->visited.test(3));
  }
  // The inner lease has ended by now, and neither its start nor its end may clear the outer
  // record.
  EXPECT_TRUE(outer->visited.test(3));
}

TEST(HnswModel, ChunkedSlabKeepsAddresses) {
  ChunkedSlab slab(16);
  EXPECT_EQ(slab.find(0), nullptr);
  std::byte* first = slab.reserve(0);
  ASSERT_NE(first, nullptr);
  first[0] = std::byte{7};
  const uint64_t far = ChunkedSlab::kBase * 5 + 3;  // a later chunk
  std::byte* later = slab.reserve(far);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(slab.find(0), first);
  EXPECT_EQ(first[0], std::byte{7});
  EXPECT_EQ(slab.find(far), later);
  // Reserving one slot makes its neighbour in the chunk findable too, one slot size (16 bytes)
  // further on.
  EXPECT_EQ(slab.find(far + 1), later + 16);
  EXPECT_EQ(slab.reserve(ChunkedSlab::kMaxSlots), nullptr);
  // Otherwise some valid dense numbers would have no slot.
  EXPECT_GE(ChunkedSlab::kMaxSlots, uint64_t{kMaxDenseCount});
}

}  // namespace
}  // namespace lirndb_index

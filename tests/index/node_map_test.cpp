// NodeMap: 128-bit ids are told apart by both halves, and every operation
// hands back the ids it was given (the dense-only copy in the pairs' order).
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "lirndb-index/src/node_map.h"

namespace lirndb_index {
namespace {

TEST(NodeMap, IdsDifferingInEitherHalfAreDistinct) {
  // Pairs that share one half; the empty marker's halves appear separately.
  const VectorId ids[] = {make_vector_id(0, 7),
                          make_vector_id(1, 7),
                          make_vector_id(7, 0),
                          make_vector_id(7, 1),
                          make_vector_id(~0ull, 7),
                          make_vector_id(7, ~0ull),
                          make_vector_id(~0ull, ~0ull - 1)};
  NodeMap map;
  for (InternalId d = 0; d < std::size(ids); ++d) ASSERT_TRUE(map.try_insert(ids[d], d));
  EXPECT_EQ(map.size(), std::size(ids));
  for (InternalId d = 0; d < std::size(ids); ++d) {
    EXPECT_EQ(map.find(ids[d]), d);
    EXPECT_FALSE(map.try_insert(ids[d], 100 + d));
  }
  EXPECT_FALSE(map.find(make_vector_id(1, 0)).has_value());

  // Reassigning returns the number the id stood for; the count stays.
  EXPECT_EQ(map.insert_or_assign(ids[1], 50), InternalId{1});
  EXPECT_FALSE(map.insert_or_assign(make_vector_id(2, 2), 51).has_value());
  EXPECT_EQ(map.size(), std::size(ids) + 1);

  auto pairs = map.snapshot();
  const std::vector<InternalId> dense = map.dense_snapshot();
  ASSERT_EQ(dense.size(), pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(dense[i], pairs[i].second) << i;
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::pair<VectorId, InternalId>> want;
  for (InternalId d = 0; d < std::size(ids); ++d) want.emplace_back(ids[d], d == 1 ? 50 : d);
  want.emplace_back(make_vector_id(2, 2), 51);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pairs, want);
}

// A batch maps each id to its place from `first` on; an id given twice (in
// one batch or across batches) stands for its highest number, and every
// number that lost comes back once, whichever shards the ids fall in.
TEST(NodeMap, BatchesLeaveEachIdAtItsHighestNumber) {
  NodeMap map;
  std::vector<VectorId> first_batch;
  for (uint64_t i = 0; i < 500; ++i) first_batch.push_back(make_vector_id(i % 3, i));
  first_batch.push_back(make_vector_id(1, 7));  // again: 7 loses to 500
  std::vector<InternalId> lost;
  map.assign_all_if_later(first_batch, 0, &lost);
  EXPECT_EQ(lost, std::vector<InternalId>{7});
  EXPECT_EQ(map.size(), 500u);
  EXPECT_EQ(map.find(make_vector_id(1, 7)), InternalId{500});
  EXPECT_EQ(map.find(make_vector_id(1, 1)), InternalId{1});

  // A later batch with higher numbers takes its ids over; one with lower
  // numbers (as a concurrent batch finishing late) leaves them.
  lost.clear();
  const std::vector<VectorId> later = {make_vector_id(1, 1), make_vector_id(9, 9)};
  map.assign_all_if_later(later, 1000, &lost);
  EXPECT_EQ(lost, std::vector<InternalId>{1});
  lost.clear();
  const std::vector<VectorId> earlier = {make_vector_id(2, 2), make_vector_id(1, 1)};
  map.assign_all_if_later(earlier, 100, &lost);
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(lost, (std::vector<InternalId>{2, 101}));
  EXPECT_EQ(map.find(make_vector_id(1, 1)), InternalId{1000});
  EXPECT_EQ(map.find(make_vector_id(2, 2)), InternalId{100});
  EXPECT_EQ(map.find(make_vector_id(9, 9)), InternalId{1001});
  EXPECT_EQ(map.size(), 501u);
}

}  // namespace
}  // namespace lirndb_index

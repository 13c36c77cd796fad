/*
 * Checks a sorted key index that collects inserts in a pending part and merges them into a sorted
 * run when a read needs them. The tests cover order, duplicates and range bounds, then the sizes
 * of both parts around a merge, and last inserts racing with merges from several threads.
 */
#include "lirndb-storage/src/deferred_index.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lirndb_storage {
namespace {

using Keys = std::vector<std::string>;

TEST(DeferredSortedIndex, OrdersDeduplicatesAndBounds) {
  DeferredSortedIndex idx;
  for (auto* k : {"b", "a", "b", "ab"}) idx.insert(k);
  EXPECT_EQ(idx.range_from(""), (Keys{"a", "ab", "b"}));
  idx.insert("a");  // already in the run
  // Bytes compare as unsigned, so 0x80 sorts after every ASCII key; with signed char it would come
  // first.
  idx.insert(std::string("\x80", 1));
  EXPECT_EQ(idx.range_from(""), (Keys{"a", "ab", "b", std::string("\x80", 1)}));
  EXPECT_EQ(idx.range("a", "b"), (Keys{"a", "ab"}));
  EXPECT_EQ(idx.range("b", "b"), Keys{});
  EXPECT_EQ(idx.range("b", "a"), Keys{});
  EXPECT_EQ(idx.range_from("zz"), (Keys{std::string("\x80", 1)}));
  EXPECT_EQ(idx.range_from(std::string("\x81", 1)), Keys{});
}

TEST(DeferredSortedIndex, CompactsAtTheThresholdAndOnlyWhenPending) {
  DeferredSortedIndex idx;
  // One key short of the 10000 at which compaction is due. Inserting only raises the flag; the
  // range read below does the merge.
  for (int i = 0; i < 9999; ++i) idx.insert(std::to_string(i));
  EXPECT_FALSE(idx.needs_compaction());
  idx.insert("9999");
  EXPECT_TRUE(idx.needs_compaction());
  EXPECT_EQ(idx.range_from("").size(), 10000u);
  EXPECT_FALSE(idx.needs_compaction());
  EXPECT_EQ(idx.pending_size(), 0u);
  idx.insert("x");
  EXPECT_EQ(idx.pending_size(), 1u);
  EXPECT_EQ(idx.range_from("x"), Keys{"x"});
  EXPECT_EQ(idx.pending_size(), 0u);
  EXPECT_EQ(idx.sorted_size(), 10001u);
}

TEST(DeferredSortedIndex, ReaderNeverMissesAKeyWhileOthersCompact) {
  // Each writer inserts a key and then scans for it; other threads scan
  // (and so compact) all the time. A finished insert must always be seen.
  DeferredSortedIndex idx;
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) idx.range_from("");
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 400; ++i) {
        // Each writer has its own first letter, so keys never collide and 3 times 400 leaves 1200.
        std::string k(1, static_cast<char>('a' + w));
        k += std::to_string(i);
        idx.insert(k);
        bool seen = false;
        // Returning false stops at the first key at or after k, which must be k itself if the
        // insert is visible.
        idx.visit_from(k, [&](std::string_view s) {
          seen = (s == k);
          return false;
        });
        if (!seen) misses.fetch_add(1);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(idx.range_from("").size(), 1200u);
}

}  // namespace
}  // namespace lirndb_storage

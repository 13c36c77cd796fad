// Concurrent inserts and searches for a bounded time under a watchdog: no
// deadlock, every graph search returns k results, no id twice. Meant to run
// under ThreadSanitizer as well (the tsan preset).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "index/support/hnsw_fixtures.h"
#include "index/support/hnsw_peer.h"
#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {
namespace {

// Aborts the process when the test has not finished in time (a deadlock).
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fputs("watchdog: concurrent index test did not finish\n", stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(HnswConcurrency, InsertsAndSearchesUnderWatchdog) {
  constexpr size_t kDim = 400;  // scan threshold 1000: searches use the graph
  constexpr size_t kSeed = 1100, kExtra = 3000, kK = 10;
  HnswConfig c;
  c.metric = DistanceMetric::Cosine;
  c.max_connections = 8;
  c.max_connections_layer0 = 16;
  c.ef_construction = 24;
  c.ef_search = 32;
  HnswIndex index(kDim, c);
  const auto data = testing::gaussian_mixture(kSeed + kExtra, kDim, 20, 99, 0.3f);
  for (size_t i = 0; i < kSeed; ++i) ASSERT_TRUE(index.insert(i, testing::row(data, kDim, i)).ok());

  Watchdog watchdog(std::chrono::seconds(240));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::atomic<size_t> next{kSeed};
  std::atomic<size_t> searches{0}, short_results{0}, duplicates{0}, errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < deadline) {
        const size_t i = next.fetch_add(1);
        if (i >= kSeed + kExtra) break;
        if (!index.insert(i, testing::row(data, kDim, i)).ok()) errors.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      size_t q = static_cast<size_t>(r);
      do {
        const auto query = testing::row(data, kDim, (q * 131) % (kSeed + kExtra));
        auto hits = (q % 17 == 0) ? index.search_exact_f64(query, kK) : index.search(query, kK);
        q += 3;
        searches.fetch_add(1);
        if (!hits.ok()) {
          errors.fetch_add(1);
          continue;
        }
        if (hits->size() != kK) short_results.fetch_add(1);
        std::set<VectorId> ids;
        for (const auto& h : *hits) ids.insert(h.id);
        if (ids.size() != hits->size()) duplicates.fetch_add(1);
      } while (std::chrono::steady_clock::now() < deadline);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0u);
  EXPECT_EQ(short_results.load(), 0u);
  EXPECT_EQ(duplicates.load(), 0u);
  EXPECT_GT(searches.load(), 0u);
  EXPECT_GT(next.load(), kSeed);
  EXPECT_EQ(testing::graph_faults(index), "");
}

// Exact searches beside two inserting threads (the exact scan's sketch is
// extended as rows arrive): every answer is sorted, holds each id once with
// its own distance, and is at least as near as the k nearest of the rows
// whose inserts had returned before the search began; once the inserts are
// done, the answer is the full order.
TEST(HnswConcurrency, ExactSearchBesideInserts) {
  constexpr size_t kDim = 64, kSeed = 200, kRows = 2200, kK = 10;
  HnswConfig c;
  c.metric = DistanceMetric::Euclidean;
  c.max_connections = 6;
  c.max_connections_layer0 = 12;
  c.ef_construction = 16;
  HnswIndex index(kDim, c);
  const auto data = testing::gaussian_mixture(kRows, kDim, 8, 41, 0.3f);
  for (size_t i = 0; i < kSeed; ++i) ASSERT_TRUE(index.insert(i, testing::row(data, kDim, i)).ok());
  const std::vector<float> query = testing::row(data, kDim, 3);
  const auto distance = [&](size_t id) {
    return raw(index).f32_distance(query.data(), data.data() + id * kDim);
  };
  // The k-th smallest distance among ids [0, n).
  const auto kth_of_first = [&](size_t n) {
    std::vector<float> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = distance(i);
    std::nth_element(d.begin(), d.begin() + (kK - 1), d.end());
    return d[kK - 1];
  };

  Watchdog watchdog(std::chrono::seconds(240));
  // Each writer names the id it is inserting (before it starts on it; ids
  // rise) and SIZE_MAX once done, so every id below next and below both
  // names has been inserted.
  std::atomic<size_t> next{kSeed}, errors{0};
  std::atomic<size_t> current[2] = {kSeed, kSeed};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (size_t i; (i = next.fetch_add(1)) < kRows;) {
        current[w].store(i);
        if (!index.insert(i, testing::row(data, kDim, i)).ok()) errors.fetch_add(1);
      }
      current[w].store(std::numeric_limits<size_t>::max());
    });
  }
  size_t searches = 0, faults = 0;
  for (bool last = false; !last;) {
    const size_t handed = std::min(next.load(), kRows);
    const size_t safe = std::min({handed, current[0].load(), current[1].load()});
    last = safe == kRows;
    const auto hits = index.search_exact(query, kK);
    ++searches;
    if (!hits.ok() || hits->size() != kK) {
      ++faults;
      continue;
    }
    std::set<VectorId> ids;
    for (size_t i = 0; i < kK; ++i) {
      const SearchHit& h = (*hits)[i];
      ids.insert(h.id);
      if (std::bit_cast<uint32_t>(h.distance) != std::bit_cast<uint32_t>(distance(h.id)) ||
          (i > 0 && h.distance < (*hits)[i - 1].distance))
        ++faults;
    }
    if (ids.size() != kK || !(hits->back().distance <= kth_of_first(safe))) ++faults;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(errors.load(), 0u);
  EXPECT_EQ(faults, 0u) << "of " << searches << " searches";
  EXPECT_GT(searches, 1u);
  std::vector<std::pair<float, VectorId>> want;
  for (size_t i = 0; i < kRows; ++i) want.push_back({distance(i), i});
  std::sort(want.begin(), want.end());
  const auto hits = index.search_exact(query, kK);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), kK);
  for (size_t i = 0; i < kK; ++i) EXPECT_EQ((*hits)[i].id, want[i].second) << "rank " << i;
}

}  // namespace
}  // namespace lirndb_index

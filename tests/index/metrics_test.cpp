/*
 * Checks counters and histograms, from registration in a registry through updates to the values
 * read back. The first test works on the process-wide registry, whose metrics other code may also
 * update, so it compares identity, names, help texts and bounds but no counts. The other tests
 * each build a registry of their own, which lets them expect exact totals.
 */
#include "lirndb-index/src/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace lirndb_index {
namespace {

TEST(Metrics, IndexMetricsAreRegisteredOnceWithTheirBuckets) {
  struct Hist {
    Histogram& (*get)();
    const char* name;
    const char* help;
    std::vector<double> bounds;
  } hists[] = {
      {hnsw_insert_duration_seconds,
       "hnsw_insert_duration_seconds",
       "Insert latency in seconds",
       {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5}},
      {hnsw_search_duration_seconds,
       "hnsw_search_duration_seconds",
       "Search latency in seconds",
       {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1}},
      {hnsw_search_results_returned,
       "hnsw_search_results_returned",
       "Number of results returned per search",
       {1, 5, 10, 50, 100, 500, 1000}},
  };
  for (const Hist& h : hists) {
    Histogram& m = h.get();
    EXPECT_EQ(&m, &h.get());
    EXPECT_EQ(m.name(), h.name);
    EXPECT_EQ(m.help(), h.help);
    EXPECT_EQ(m.bounds(), h.bounds);
    // The lookup must yield the very object the accessor returns, not an equal copy, or updates
    // and readers would part ways.
    EXPECT_EQ(MetricsRegistry::global().find_histogram(h.name).get(), &m);
  }
  struct Count {
    Counter& (*get)();
    const char* name;
    const char* help;
  } counters[] = {
      {hnsw_insert_total, "hnsw_insert_total", "Total number of vector insertions"},
      {hnsw_search_total, "hnsw_search_total", "Total number of searches performed"},
      {hnsw_errors_total, "hnsw_errors_total", "Total number of errors encountered"},
  };
  for (const Count& c : counters) {
    EXPECT_EQ(c.get().name(), c.name);
    EXPECT_EQ(c.get().help(), c.help);
    EXPECT_EQ(MetricsRegistry::global().find_counter(c.name).get(), &c.get());
  }
  // A second registration of a taken name is refused.
  EXPECT_FALSE(MetricsRegistry::global().counter("hnsw_insert_total", "x").ok());
  // Names are shared across kinds: this one already belongs to a counter, so a histogram cannot
  // take it.
  EXPECT_FALSE(MetricsRegistry::global().histogram("hnsw_search_total", "x", {1}).ok());
}

TEST(Metrics, HistogramBucketsCountAndSum) {
  MetricsRegistry registry;
  auto r = registry.histogram("results", "h", {1, 5, 10, 50, 100, 500, 1000});
  ASSERT_TRUE(r.ok());
  Histogram& h = **r;
  const std::vector<uint64_t> before = h.bucket_counts();
  h.observe(7);     // bucket 10
  h.observe(10);    // on the bound: bucket 10
  h.observe(0);     // bucket 1
  h.observe(5000);  // +Inf
  std::vector<uint64_t> delta = h.bucket_counts();
  for (size_t i = 0; i < delta.size(); ++i) delta[i] -= before[i];
  // Seven bounds give eight slots, the last for values above 1000. Slots are not cumulative: 7 and
  // 10 count in the third slot and not again in the later ones.
  EXPECT_EQ(delta, (std::vector<uint64_t>{1, 0, 2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(h.count(), 4u);
  EXPECT_EQ(h.sum(), 5017.0);

  EXPECT_FALSE(registry.histogram("bad", "h", {1, 1}).ok());
  EXPECT_FALSE(registry.histogram("bad", "h", {2, 1}).ok());
  EXPECT_FALSE(registry.histogram("bad", "h", {1, INFINITY}).ok());
  EXPECT_FALSE(registry.counter("", "h").ok());
  // A refused registration leaves nothing behind, so the three attempts above failed for their
  // bounds, which must be finite and strictly rising, and not because the name was taken.
  EXPECT_EQ(registry.find_histogram("bad"), nullptr);
}

TEST(Metrics, TimerObservesOnceAlsoOnEarlyExit) {
  MetricsRegistry registry;
  Histogram& h = **registry.histogram("latency", "h", {0.001, 1});
  auto op = [&](bool fail) -> int {
    Histogram::Timer t = h.start_timer();
    if (fail) return -1;  // leaves by an error: still observed
    t.stop();
    t.stop();  // a second stop observes nothing
    return 0;
  };
  EXPECT_EQ(op(true), -1);
  EXPECT_EQ(op(false), 0);
  // One observation per call: the first comes from the timer's destructor, the second from the
  // first stop, after which the destructor adds nothing.
  EXPECT_EQ(h.count(), 2u);
  EXPECT_GE(h.sum(), 0.0);
  EXPECT_LT(h.sum(), 10.0);
}

TEST(Metrics, ConcurrentCounterUpdatesAreNotLost) {
  MetricsRegistry registry;
  Counter& c = **registry.counter("c", "h");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.inc();
    });
  }
  // Joining first makes every increment visible to the read below, and keeps c alive while the
  // threads use it by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.get(), 40000.0);
  c.inc_by(2.5);
  c.inc_by(-1.0);  // a counter only grows
  c.inc_by(NAN);
  // Only the 2.5 was added. Had NaN got in, the total would be NaN, which equals nothing.
  EXPECT_EQ(c.get(), 40002.5);
}

}  // namespace
}  // namespace lirndb_index

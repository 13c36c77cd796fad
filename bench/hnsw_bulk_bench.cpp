// Parallel bulk build of HnswIndex (insert_batch_contiguous) against hnswlib's
// parallel addPoint on the same data, M, ef_construction and thread count, in
// one run: wall time of the build, the ratio, and recall@10 at ef 64 of both
// against the f64 exact search, medians of LIRNDB_BENCH_REPEAT rounds (default
// 3). Then the scaling of our build from 1 to 8 threads.
//
// Environment: LIRNDB_BENCH_SIZES (comma-separated vector counts, default
// "100000,1000000"), LIRNDB_BENCH_THREADS (default "2,6"), LIRNDB_BENCH_Q
// (queries, default 200), LIRNDB_BENCH_SCALING (vector count of the scaling
// run, default 100000; 0 skips it).
#include <hnswlib/hnswlib.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lirndb-index/src/hnsw.h"
#include "tests/index/support/gaussian_mixture.h"

namespace {

using lirndb_index::DistanceMetric;
using lirndb_index::HnswConfig;
using lirndb_index::HnswIndex;
using lirndb_index::VectorId;

constexpr size_t kDim = 128, kK = 10, kM = 16, kEfConstruction = 100, kEfSearch = 64;

// Reads a comma-separated list of counts from the environment. The fallback applies only when the
// variable is unset: one set to an empty string gives an empty list. Empty items are dropped, so
// "2,,6" gives {2, 6}, and an item that does not start with a number becomes 0.
std::vector<size_t> env_list(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::stringstream in(v ? v : fallback);
  std::vector<size_t> out;
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(static_cast<size_t>(std::strtoull(item.c_str(), nullptr, 10)));
  return out;
}

// Takes its argument by value, so sorting leaves the caller's rounds in order. With an even count
// it returns the upper of the two middle values: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Data {
  size_t n = 0, nq = 0;
  std::vector<float> all;  // n base rows, then nq query rows
  std::vector<std::set<VectorId>> truth;
  const float* base() const { return all.data(); }
  const float* query(size_t i) const { return all.data() + (n + i) * kDim; }
};

// The ids are the row numbers, the same as the labels build_peer() gives hnswlib, so one truth set
// serves both. They are filled before the clock starts, while constructing the index is timed, as
// it is for the peer. A failed build is only reported: the time is still written and the index
// still returned.
std::unique_ptr<HnswIndex> build_ours(const Data& d, size_t threads, double* seconds) {
  // The cap on TBB's threads holds only while this object lives, so it must stay a named local
  // that outlasts the insert.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  HnswConfig config;
  config.metric = DistanceMetric::Euclidean;
  config.max_connections = kM;
  // hnswlib allows 2 * M links on layer 0 by itself; this gives our graph the same bound.
  config.max_connections_layer0 = 2 * kM;
  config.ef_construction = kEfConstruction;
  std::vector<VectorId> ids(d.n);
  for (size_t i = 0; i < d.n; ++i) ids[i] = i;
  const auto t = std::chrono::steady_clock::now();
  auto index = std::make_unique<HnswIndex>(kDim, config);
  auto r = index->insert_batch_contiguous(ids, std::span<const float>(d.base(), d.n * kDim), kDim);
  *seconds = seconds_since(t);
  if (!r.ok()) std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
  return index;
}

// The index keeps a pointer into the space, so the space is declared first and thus destroyed
// last. Moving a Peer leaves both heap objects where they are.
struct Peer {
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};

Peer build_peer(const Data& d, size_t threads, double* seconds) {
  Peer p;
  const auto t = std::chrono::steady_clock::now();
  p.space = std::make_unique<hnswlib::L2Space>(kDim);
  p.index = std::make_unique<hnswlib::HierarchicalNSW<float>>(p.space.get(), d.n, kM,
                                                              kEfConstruction, 100);
  // Shared row counter: each fetch hands a row to exactly one thread, and a thread stops at its
  // first value of d.n or more.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t2 = 0; t2 < threads; ++t2) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < d.n; i = next++) p.index->addPoint(d.base() + i * kDim, i);
    });
  }
  // The joins must come before the clock is read, and before p, which the workers capture by
  // reference, is returned.
  for (auto& th : pool) th.join();
  *seconds = seconds_since(t);
  return p;
}

// Needs d.truth filled, one set per query. The share is over all nq * kK true neighbours: 1900
// hits for 200 queries give 1900 / 2000 = 0.95.
double recall_ours(HnswIndex& index, const Data& d) {
  index.set_ef_search(kEfSearch);
  size_t hit = 0;
  for (size_t i = 0; i < d.nq; ++i) {
    auto hits = index.search(std::span<const float>(d.query(i), kDim), kK);
    for (const auto& h : *hits) hit += d.truth[i].count(h.id);
  }
  return static_cast<double>(hit) / static_cast<double>(d.nq * kK);
}

double recall_peer(Peer& p, const Data& d) {
  p.index->setEf(kEfSearch);
  size_t hit = 0;
  for (size_t i = 0; i < d.nq; ++i) {
    auto pq = p.index->searchKnn(d.query(i), kK);
    for (; !pq.empty(); pq.pop()) hit += d.truth[i].count(pq.top().second);
  }
  return static_cast<double>(hit) / static_cast<double>(d.nq * kK);
}

// Base rows and queries come from one draw, so that the queries follow the same mixture as the
// rows they search.
Data make_data(size_t n, size_t nq) {
  Data d;
  d.n = n;
  d.nq = nq;
  d.all = lirndb_index::testing::gaussian_mixture(n + nq, kDim, 100, 11, 0.25f);
  return d;
}

void fill_truth(Data& d, const HnswIndex& index) {
  d.truth.assign(d.nq, {});
  for (size_t i = 0; i < d.nq; ++i) {
    auto exact = index.search_exact_f64(std::span<const float>(d.query(i), kDim), kK);
    for (const auto& h : *exact) d.truth[i].insert(h.id);
  }
}

}  // namespace

int main() {
  const std::vector<size_t> sizes = env_list("LIRNDB_BENCH_SIZES", "100000,1000000");
  const std::vector<size_t> thread_counts = env_list("LIRNDB_BENCH_THREADS", "2,6");
  const size_t repeat = std::max<size_t>(1, env_list("LIRNDB_BENCH_REPEAT", "3").at(0));
  const size_t nq = env_list("LIRNDB_BENCH_Q", "200").at(0);
  const std::vector<size_t> scaling = env_list("LIRNDB_BENCH_SCALING", "100000");
  std::printf(
      "bulk build, %zu-d Gaussian mixture, M %zu, ef_construction %zu, recall@%zu at ef %zu\n",
      kDim, kM, kEfConstruction, kK, kEfSearch);
  for (size_t n : sizes) {
    Data d = make_data(n, nq);
    for (size_t threads : thread_counts) {
      // Each round builds both back to back; times, recalls and the ratio
      // are medians over the rounds.
      std::vector<double> t_ours, t_peer, r_ours, r_peer, ratio;
      for (size_t round = 0; round < repeat; ++round) {
        double a = 0, b = 0;
        auto ours = build_ours(d, threads, &a);
        // The truth depends on the rows, not on the graph or thread count, so it is computed once
        // per size and reused.
        if (d.truth.empty()) fill_truth(d, *ours);
        r_ours.push_back(recall_ours(*ours, d));
        // Frees our index first, so that the two are not held in memory together.
        ours.reset();
        Peer peer = build_peer(d, threads, &b);
        r_peer.push_back(recall_peer(peer, d));
        t_ours.push_back(a);
        t_peer.push_back(b);
        // Below 1 means lirndb built faster. The median of these can differ from the ratio of the
        // printed medians: times 2, 4, 6 against 4, 2, 3 give ratios 0.5, 2, 2 and so 2, not 4 /
        // 3.
        ratio.push_back(a / b);
      }
      std::printf(
          "n %zu threads %zu: lirndb %.2f s recall %.4f | hnswlib %.2f s recall %.4f | time ratio "
          "%.2f recall diff %+.4f\n",
          n, threads, median(t_ours), median(r_ours), median(t_peer), median(r_peer), median(ratio),
          median(r_ours) - median(r_peer));
      std::fflush(stdout);
    }
  }
  // Only the first count in the list is used.
  if (!scaling.empty() && scaling[0] > 0) {
    // No queries are drawn, since this run measures build time alone.
    Data d = make_data(scaling[0], 0);
    double base = 0;
    for (size_t threads = 1; threads <= 8; ++threads) {
      double t = 0;
      (void)build_ours(d, threads, &t);
      // The one-thread pass comes first and sets the base for the later ones: 40 s, then 10 s,
      // prints a speed-up of 4.00.
      if (threads == 1) base = t;
      std::printf("scaling n %zu threads %zu: %.2f s speed-up %.2f\n", d.n, threads, t, base / t);
      std::fflush(stdout);
    }
  }
  return 0;
}

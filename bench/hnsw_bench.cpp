// HnswIndex against hnswlib on the same data, M, ef_construction and thread
// count (one): single-thread search QPS at matched recall@10 (0.90, 0.95,
// 0.99), insert throughput and memory per vector. Prints a summary with the
// ratios, then runs the matched searches as Google Benchmark cases.
//
// Environment: LIRNDB_BENCH_N (vectors, default 50000), LIRNDB_BENCH_Q
// (queries, default 1000).
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "tests/index/support/gaussian_mixture.h"
#include "lirndb-index/src/hnsw.h"

namespace {

using lirndb_index::DistanceMetric;
using lirndb_index::HnswConfig;
using lirndb_index::HnswIndex;
using lirndb_index::VectorId;

constexpr size_t kDim = 128, kK = 10, kM = 16, kEfConstruction = 200;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Data {
  size_t n = 0, nq = 0;
  std::vector<float> base, queries;
  std::vector<std::set<VectorId>> truth;
};

struct Peer {
  virtual ~Peer() = default;
  virtual const char* name() const = 0;
  virtual void set_ef(size_t ef) = 0;
  virtual void search(const float* q, std::vector<VectorId>& out) = 0;
};

struct Ours : Peer {
  std::unique_ptr<HnswIndex> index;
  const char* name() const override { return "lirndb"; }
  void set_ef(size_t ef) override { index->set_ef_search(ef); }
  void search(const float* q, std::vector<VectorId>& out) override {
    out.clear();
    auto hits = index->search(std::span<const float>(q, kDim), kK);
    for (const auto& h : *hits) out.push_back(h.id);
  }
};

struct HnswLib : Peer {
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  const char* name() const override { return "hnswlib"; }
  void set_ef(size_t ef) override { index->setEf(ef); }
  void search(const float* q, std::vector<VectorId>& out) override {
    out.clear();
    auto pq = index->searchKnn(q, kK);
    while (!pq.empty()) {
      out.push_back(pq.top().second);
      pq.pop();
    }
  }
};

double recall(Peer& p, const Data& d) {
  std::vector<VectorId> out;
  size_t hit = 0;
  for (size_t i = 0; i < d.nq; ++i) {
    p.search(&d.queries[i * kDim], out);
    for (VectorId id : out) hit += d.truth[i].count(id);
  }
  return static_cast<double>(hit) / static_cast<double>(d.nq * kK);
}

double qps(Peer& p, const Data& d) {
  std::vector<VectorId> out;
  const auto t = std::chrono::steady_clock::now();
  size_t done = 0;
  do {
    for (size_t i = 0; i < d.nq; ++i, ++done) p.search(&d.queries[i * kDim], out);
  } while (seconds_since(t) < 0.5);
  return static_cast<double>(done) / seconds_since(t);
}

// Smallest ef (from a fixed ladder) whose recall reaches the target.
size_t matched_ef(Peer& p, const Data& d, double target) {
  static const size_t ladder[] = {10, 12,  16,  20,  24,  32,  40,  48,  64,  80,
                                  96, 128, 160, 200, 256, 320, 400, 512, 640, 800};
  for (size_t ef : ladder) {
    p.set_ef(ef);
    if (recall(p, d) >= target) return ef;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Data d;
  d.n = env_size("LIRNDB_BENCH_N", 50000);
  d.nq = env_size("LIRNDB_BENCH_Q", 1000);
  const auto all = lirndb_index::testing::gaussian_mixture(d.n + d.nq, kDim, 100, 11, 0.25f);
  d.base.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(d.n * kDim));
  d.queries.assign(all.begin() + static_cast<ptrdiff_t>(d.n * kDim), all.end());

  auto ours = std::make_shared<Ours>();
  HnswConfig config;
  config.metric = DistanceMetric::Euclidean;
  config.max_connections = kM;
  config.max_connections_layer0 = 2 * kM;
  config.ef_construction = kEfConstruction;
  size_t before = resident_bytes();
  auto t = std::chrono::steady_clock::now();
  ours->index = std::make_unique<HnswIndex>(kDim, config);
  for (size_t i = 0; i < d.n; ++i)
    (void)ours->index->insert(i, std::vector<float>(&d.base[i * kDim], &d.base[(i + 1) * kDim]));
  const double ours_build = seconds_since(t);
  const double ours_mem = static_cast<double>(resident_bytes() - before) / static_cast<double>(d.n);

  auto peer = std::make_shared<HnswLib>();
  before = resident_bytes();
  t = std::chrono::steady_clock::now();
  peer->space = std::make_unique<hnswlib::L2Space>(kDim);
  peer->index = std::make_unique<hnswlib::HierarchicalNSW<float>>(peer->space.get(), d.n, kM,
                                                                  kEfConstruction, 100);
  for (size_t i = 0; i < d.n; ++i) peer->index->addPoint(&d.base[i * kDim], i);
  const double peer_build = seconds_since(t);
  const double peer_mem = static_cast<double>(resident_bytes() - before) / static_cast<double>(d.n);

  d.truth.resize(d.nq);
  for (size_t i = 0; i < d.nq; ++i) {
    auto exact =
        ours->index->search_exact_f64(std::span<const float>(&d.queries[i * kDim], kDim), kK);
    for (const auto& h : *exact) d.truth[i].insert(h.id);
  }

  std::printf(
      "data: %zu x %zu Gaussian mixture, %zu queries, M %zu, ef_construction %zu, 1 thread\n", d.n,
      kDim, d.nq, kM, kEfConstruction);
  std::printf("insert: lirndb %.0f vec/s, hnswlib %.0f vec/s, ratio %.2f\n", d.n / ours_build,
              d.n / peer_build, peer_build / ours_build);
  std::printf("memory per vector: lirndb %.0f B, hnswlib %.0f B, ratio %.2f\n", ours_mem, peer_mem,
              ours_mem / peer_mem);
  for (double target : {0.90, 0.95, 0.99}) {
    const size_t ef_ours = matched_ef(*ours, d, target);
    const size_t ef_peer = matched_ef(*peer, d, target);
    if (ef_ours == 0 || ef_peer == 0) {
      std::printf("recall %.2f: not reached (lirndb ef %zu, hnswlib ef %zu)\n", target, ef_ours,
                  ef_peer);
      continue;
    }
    ours->set_ef(ef_ours);
    peer->set_ef(ef_peer);
    const double q_ours = qps(*ours, d), q_peer = qps(*peer, d);
    std::printf(
        "recall %.2f: lirndb ef %zu recall %.4f %.0f QPS | hnswlib ef %zu recall %.4f %.0f QPS | "
        "ratio %.2f\n",
        target, ef_ours, recall(*ours, d), q_ours, ef_peer, recall(*peer, d), q_peer,
        q_ours / q_peer);
    for (Peer* p : {static_cast<Peer*>(ours.get()), static_cast<Peer*>(peer.get())}) {
      const size_t ef = p == ours.get() ? ef_ours : ef_peer;
      benchmark::RegisterBenchmark(
          (std::string("search/") + p->name() + "/recall" + std::to_string(target).substr(0, 4))
              .c_str(),
          [p, ef, &d](benchmark::State& state) {
            p->set_ef(ef);
            std::vector<VectorId> out;
            size_t i = 0;
            for (auto _ : state) {
              p->search(&d.queries[(i++ % d.nq) * kDim], out);
              benchmark::DoNotOptimize(out.data());
            }
            state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
          });
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// HnswIndex against hnswlib on the same data, M, ef_construction and thread
// count (one), in one process. Prints one line per figure with both sides and
// the ratio (lirndb / hnswlib: above 1 is better for QPS and recall, worse for
// times). Every timed figure is the median of LIRNDB_BENCH_REPEAT rounds, and
// each round times both sides back to back; the ratio is the median of the
// rounds' ratios. Times are the thread's CPU time (one thread does all the
// work), so that waiting for a core on a loaded machine is not counted.
//   - serial build time (insert() against addPoint, one thread);
//   - recall@10 at ef 256 of the two serially built graphs;
//   - search QPS at matched recall@10 0.95 / 0.98 / 0.99 on the bulk-built
//     graph (insert_batch_contiguous) against hnswlib's graph;
//   - search_fast and search_ultra (flat layer-0 cache) QPS at recall 0.98,
//     against hnswlib and against search, each pair timed back to back;
//   - search_exact QPS against a one-query-at-a-time AVX2 scan with a top-k
//     heap over the same rows.
// Then runs the matched searches as Google Benchmark cases.
//
// Environment: LIRNDB_BENCH_N (vectors, default 100000), LIRNDB_BENCH_Q
// (queries, default 500), LIRNDB_BENCH_REPEAT (default 3), LIRNDB_BENCH_SERIAL
// (0 leaves out the serial build rows), LIRNDB_BENCH_EXACT_ONLY (non-zero:
// only the search_exact rows of every metric).
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <queue>
#include <set>
#include <vector>

#include "bench/vector_bench.h"
#include "lirndb-index/src/hnsw.h"
#include "tests/index/support/gaussian_mixture.h"

namespace {

using lirndb_index::DistanceMetric;
using lirndb_index::HnswConfig;
using lirndb_index::HnswIndex;
using lirndb_index::VectorId;

constexpr size_t kDim = 128, kK = 10, kM = 16, kEfConstruction = 100;

using lirndb_bench::env_size;
using lirndb_bench::thread_seconds;  // everything here runs on one thread

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Data {
  size_t n = 0, nq = 0;
  std::vector<float> base, queries;
  std::vector<std::set<VectorId>> truth;
  const float* row(size_t i) const { return &base[i * kDim]; }
  const float* query(size_t i) const { return &queries[i * kDim]; }
};

HnswConfig our_config() {
  return lirndb_bench::hnsw_config(DistanceMetric::Euclidean, kM, kEfConstruction);
}

// One search path under test: set_ef, then search one query into out.
struct Searcher {
  const char* name;
  std::function<void(size_t)> set_ef;
  std::function<void(const float*, std::vector<VectorId>&)> search;
};

Searcher ours(const HnswIndex& index, const char* name,
              lirndb_index::IndexResult<std::vector<lirndb_index::SearchHit>> (HnswIndex::*fn)(
                  std::span<const float>, uint64_t) const) {
  return {name, [&index](size_t ef) { const_cast<HnswIndex&>(index).set_ef_search(ef); },
          [&index, fn](const float* q, std::vector<VectorId>& out) {
            out.clear();
            auto hits = (index.*fn)(std::span<const float>(q, kDim), kK);
            for (const auto& h : *hits) out.push_back(h.id);
          }};
}

Searcher peer(hnswlib::HierarchicalNSW<float>& index) {
  return {"hnswlib", [&index](size_t ef) { index.setEf(ef); },
          [&index](const float* q, std::vector<VectorId>& out) {
            out.clear();
            for (auto pq = index.searchKnn(q, kK); !pq.empty(); pq.pop())
              out.push_back(pq.top().second);
          }};
}

double recall(const Searcher& s, const Data& d) {
  std::vector<VectorId> out;
  size_t hit = 0;
  for (size_t i = 0; i < d.nq; ++i) {
    s.search(d.query(i), out);
    for (VectorId id : out) hit += d.truth[i].count(id);
  }
  return static_cast<double>(hit) / static_cast<double>(d.nq * kK);
}

// QPS of one slice of at least 0.1 s (whole passes over the queries).
double qps_once(const Searcher& s, const Data& d) {
  std::vector<VectorId> out;
  const double t = thread_seconds();
  size_t done = 0;
  do {
    for (size_t i = 0; i < d.nq; ++i, ++done) s.search(d.query(i), out);
  } while (thread_seconds() - t < 0.1);
  return static_cast<double>(done) / (thread_seconds() - t);
}

// Medians over 5 * repeat rounds, each a slice of a and then one of b, so
// that both sides see the same machine load; the ratio is the median of the
// rounds' ratios.
struct PairQps {
  double a, b, ratio;
};
PairQps qps_pair(const Searcher& a, size_t ef_a, const Searcher& b, size_t ef_b, const Data& d,
                 size_t repeat) {
  std::vector<double> qa, qb, ratio;
  for (size_t r = 0; r < 5 * repeat; ++r) {
    a.set_ef(ef_a);
    qa.push_back(qps_once(a, d));
    b.set_ef(ef_b);
    qb.push_back(qps_once(b, d));
    ratio.push_back(qa.back() / qb.back());
  }
  return {median(qa), median(qb), median(ratio)};
}

// Smallest ef (from a fixed ladder) whose recall reaches the target; 0 when
// none does. The steps are at most an eighth of ef where the targets fall
// (ef 32 to 128), so that two searches whose recall differs slightly are
// not compared a whole coarse step apart.
size_t matched_ef(const Searcher& s, const Data& d, double target) {
  static const size_t ladder[] = {10,  12,  14,  16,  20,  24,  28,  32,  36,  40,  44,
                                  48,  52,  56,  60,  64,  72,  80,  88,  96,  112, 128,
                                  160, 192, 224, 256, 320, 400, 512, 640, 800, 1000};
  for (size_t ef : ladder) {
    s.set_ef(ef);
    if (recall(s, d) >= target) return ef;
  }
  return 0;
}

// Both sides at matched recall: "<label>: lirndb ef .. recall .. QPS | hnswlib ... | ratio".
// Returns a's matched ef (0 when a or b does not reach the target).
size_t matched_row(const char* label, const Searcher& a, const Searcher& b, const Data& d,
                   double target, size_t repeat) {
  const size_t ef_a = matched_ef(a, d, target), ef_b = matched_ef(b, d, target);
  if (ef_a == 0 || ef_b == 0) {
    std::printf("%s at recall %.2f: not reached (%s ef %zu, %s ef %zu)\n", label, target, a.name,
                ef_a, b.name, ef_b);
    return 0;
  }
  a.set_ef(ef_a);
  const double ra = recall(a, d);
  b.set_ef(ef_b);
  const double rb = recall(b, d);
  const PairQps q = qps_pair(a, ef_a, b, ef_b, d, repeat);
  std::printf(
      "%s at recall %.2f: %s ef %zu recall %.4f %.0f QPS | %s ef %zu recall %.4f %.0f QPS | ratio "
      "%.2f\n",
      label, target, a.name, ef_a, ra, q.a, b.name, ef_b, rb, q.b, q.ratio);
  std::fflush(stdout);
  return ef_a;
}

// The exact-search peer: every row, one query at a time, squared L2 with
// 8-lane FMA, the k nearest in a max-heap.
__attribute__((target("avx2,fma"))) float l2_squared_avx2(const float* a, const float* b) {
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < kDim; i += 8) {
    const __m256 t = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(t, t, acc);
  }
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Distance of the peer scan by metric: squared L2; cosine as 1 - dot over
// rows and query normalised beforehand (as a contiguous cosine store keeps
// them); dot as -dot.
float scan_distance(DistanceMetric metric, const float* q, const float* x) {
  if (metric == DistanceMetric::Euclidean) return l2_squared_avx2(q, x);
  if (metric == DistanceMetric::Cosine) return 1.0f - lirndb_bench::dot_avx2(q, x, kDim);
  return -lirndb_bench::dot_avx2(q, x, kDim);
}

void scan_top_k(const Data& d, const float* q, std::vector<VectorId>& out,
                DistanceMetric metric = DistanceMetric::Euclidean) {
  std::priority_queue<std::pair<float, VectorId>> heap;
  for (size_t i = 0; i < d.n; ++i) {
    const float dist = scan_distance(metric, q, d.row(i));
    if (heap.size() < kK) {
      heap.emplace(dist, i);
    } else if (dist < heap.top().first) {
      heap.pop();
      heap.emplace(dist, i);
    }
  }
  out.clear();
  for (; !heap.empty(); heap.pop()) out.push_back(heap.top().second);
}

// search_exact on each metric (f32 rows) against the one-query AVX2 scan
// over a contiguous array of the same rows, timed back to back. Each index
// is built with insert_batch_contiguous, as a user would build it; the
// graph is not timed. "agree" is the share of the scan's ids that
// search_exact also returns.
void exact_rows(const Data& d, size_t repeat) {
  Data few = d;
  few.nq = std::min<size_t>(d.nq, 100);
  for (DistanceMetric metric :
       {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    HnswConfig config = our_config();
    config.metric = metric;
    HnswIndex index(kDim, config);
    std::vector<VectorId> ids(d.n);
    for (size_t i = 0; i < d.n; ++i) ids[i] = i;
    if (!index.insert_batch_contiguous(ids, d.base, kDim).ok()) {
      std::printf("search_exact: the index could not be built\n");
      return;
    }
    // The cosine peer keeps its rows normalised and normalises each query.
    Data rows = few;
    if (metric == DistanceMetric::Cosine) lirndb_bench::normalise_rows(rows.base, kDim);
    const Searcher exact = ours(index, "lirndb", &HnswIndex::search_exact);
    const Searcher scan{"avx2 scan", [](size_t) {},
                        [&rows, metric](const float* q, std::vector<VectorId>& out) {
                          std::vector<float> unit(q, q + kDim);
                          if (metric == DistanceMetric::Cosine)
                            lirndb_bench::normalise_rows(unit, kDim);
                          scan_top_k(rows, unit.data(), out, metric);
                        }};
    std::vector<VectorId> a, b;
    // The first exact search also writes the index's exact-search sketch.
    const double first = thread_seconds();
    exact.search(few.query(0), a);
    const double first_ms = 1e3 * (thread_seconds() - first);
    size_t agree = 0;
    for (size_t i = 0; i < few.nq; ++i) {
      exact.search(few.query(i), a);
      scan.search(few.query(i), b);
      const std::set<VectorId> mine(a.begin(), a.end());
      for (VectorId id : b) agree += mine.count(id);
    }
    const PairQps q = qps_pair(exact, 0, scan, 0, few, repeat);
    const char* names[] = {"cosine", "euclidean", "dot"};
    std::printf(
        "search_exact %s: lirndb %.1f QPS | one-query avx2 scan %.1f QPS | ratio %.2f | agree "
        "%.4f | first call %.1f ms\n",
        names[static_cast<int>(metric)], q.a, q.b, q.ratio,
        static_cast<double>(agree) / static_cast<double>(few.nq * kK), first_ms);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Data d;
  d.n = env_size("LIRNDB_BENCH_N", 100000);
  d.nq = env_size("LIRNDB_BENCH_Q", 500);
  const size_t repeat = std::max<size_t>(1, env_size("LIRNDB_BENCH_REPEAT", 3));
  const auto all = lirndb_index::testing::gaussian_mixture(d.n + d.nq, kDim, 100, 11, 0.25f);
  d.base.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(d.n * kDim));
  d.queries.assign(all.begin() + static_cast<ptrdiff_t>(d.n * kDim), all.end());
  std::printf(
      "data: %zu x %zu L2 Gaussian mixture, %zu queries, M %zu, ef_construction %zu, top-%zu, "
      "1 search thread, median of %zu\n",
      d.n, kDim, d.nq, kM, kEfConstruction, kK, repeat);
  if (env_size("LIRNDB_BENCH_EXACT_ONLY", 0) != 0) {
    exact_rows(d, repeat);
    return 0;
  }

  // Serial builds, timed `builds` times; the last graph of each is kept.
  // With no serial builds (LIRNDB_BENCH_SERIAL 0) hnswlib's graph is built
  // once, untimed, and the serial rows are left out.
  const size_t builds = env_size("LIRNDB_BENCH_SERIAL", 1) == 0 ? 0 : repeat;
  std::unique_ptr<HnswIndex> serial;
  std::unique_ptr<hnswlib::L2Space> space = std::make_unique<hnswlib::L2Space>(kDim);
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> theirs;
  std::vector<double> t_ours, t_peer;
  for (size_t r = 0; r < std::max<size_t>(builds, 1); ++r) {
    serial.reset();
    double t = thread_seconds();
    if (builds > 0) {
      serial = std::make_unique<HnswIndex>(kDim, our_config());
      serial->seed_level_generator(2024);
      for (size_t i = 0; i < d.n; ++i)
        (void)serial->insert(i, std::vector<float>(d.row(i), d.row(i) + kDim));
      t_ours.push_back(thread_seconds() - t);
    }
    theirs.reset();
    t = thread_seconds();
    theirs = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), d.n, kM,
                                                               kEfConstruction, 100);
    for (size_t i = 0; i < d.n; ++i) theirs->addPoint(d.row(i), i);
    t_peer.push_back(thread_seconds() - t);
  }
  if (builds > 0) {
    std::vector<double> build_ratio;
    for (size_t r = 0; r < builds; ++r) build_ratio.push_back(t_ours[r] / t_peer[r]);
    std::printf("serial build, 1 thread (CPU s): lirndb %.2f s | hnswlib %.2f s | ratio %.2f\n",
                median(t_ours), median(t_peer), median(build_ratio));
    std::fflush(stdout);
  }

  // Ground truth from the exact scan (f32 squared distances).
  d.truth.resize(d.nq);
  std::vector<VectorId> nearest;
  for (size_t i = 0; i < d.nq; ++i) {
    scan_top_k(d, d.query(i), nearest);
    d.truth[i].insert(nearest.begin(), nearest.end());
  }

  const Searcher their_search = peer(*theirs);
  if (serial) {
    const Searcher serial_search = ours(*serial, "lirndb", &HnswIndex::search);
    serial_search.set_ef(256);
    their_search.set_ef(256);
    const double ra = recall(serial_search, d), rb = recall(their_search, d);
    std::printf("serial graph recall@10 at ef 256: lirndb %.4f | hnswlib %.4f | ratio %.3f\n", ra,
                rb, ra / rb);
  }
  serial.reset();

  // The bulk-built graph, for the searches.
  auto bulk = std::make_unique<HnswIndex>(kDim, our_config());
  {
    std::vector<VectorId> ids(d.n);
    for (size_t i = 0; i < d.n; ++i) ids[i] = i;
    auto r = bulk->insert_batch_contiguous(ids, d.base, kDim);
    if (!r.ok()) std::fprintf(stderr, "bulk build failed: %s\n", r.error().c_str());
  }
  const Searcher search = ours(*bulk, "lirndb", &HnswIndex::search);
  size_t ef_search = 0;  // matched at 0.98
  for (double target : {0.95, 0.98, 0.99}) {
    const size_t ef = matched_row("search", search, their_search, d, target, repeat);
    if (target == 0.98) ef_search = ef;
  }
  const Searcher fast = ours(*bulk, "lirndb", &HnswIndex::search_fast);
  const size_t ef_fast = matched_row("search_fast", fast, their_search, d, 0.98, repeat);
  bulk->build_flat_neighbor_cache();
  const Searcher ultra = ours(*bulk, "lirndb", &HnswIndex::search_ultra);
  const size_t ef_ultra = matched_row("search_ultra", ultra, their_search, d, 0.98, repeat);
  // The fast paths against search itself, timed back to back like the
  // peers: QPS drifts on a shared machine, so rows taken minutes apart do
  // not compare.
  {
    const struct {
      const char* label;
      const Searcher* s;
      size_t ef;
    } rows[] = {{"search_fast", &fast, ef_fast}, {"search_ultra", &ultra, ef_ultra}};
    for (const auto& [label, s, ef] : rows) {
      if (ef == 0 || ef_search == 0) continue;
      const PairQps q = qps_pair(*s, ef, search, ef_search, d, repeat);
      std::printf(
          "%s against search at recall 0.98: ef %zu %.0f QPS | search ef %zu %.0f QPS | ratio "
          "%.2f\n",
          label, ef, q.a, ef_search, q.b, q.ratio);
      std::fflush(stdout);
    }
  }

  {
    Data few = d;
    few.nq = std::min<size_t>(d.nq, 100);
    const Searcher exact = ours(*bulk, "lirndb", &HnswIndex::search_exact);
    const Searcher scan{
        "avx2 scan", [](size_t) {},
        [&few](const float* q, std::vector<VectorId>& out) { scan_top_k(few, q, out); }};
    const PairQps q = qps_pair(exact, 0, scan, 0, few, repeat);
    std::printf(
        "search_exact: lirndb recall %.4f %.1f QPS | one-query avx2 scan recall %.4f %.1f QPS | "
        "ratio %.2f\n",
        recall(exact, few), q.a, recall(scan, few), q.b, q.ratio);
    std::fflush(stdout);
  }

  for (const Searcher* s : {&search, &their_search}) {
    benchmark::RegisterBenchmark(
        (std::string("search/") + s->name + "/ef64").c_str(), [s, &d](benchmark::State& state) {
          s->set_ef(64);
          std::vector<VectorId> out;
          size_t i = 0;
          for (auto _ : state) {
            s->search(d.query(i++ % d.nq), out);
            benchmark::DoNotOptimize(out.data());
          }
          state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

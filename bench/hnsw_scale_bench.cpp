// Both bulk build paths of HnswIndex at scale against hnswlib's parallel
// addPoint, on the same data, M, ef_construction and threads, in one run:
//   - "whole": one insert_batch_contiguous of the whole set;
//   - "batched": insert_batch_contiguous in batches of LIRNDB_BENCH_BATCH rows
//     (default 1000), as `lirndb-bulk build-index` calls it;
//   - "saved": the batched graph saved to a snapshot file and loaded back, as
//     `lirndb-bulk build-index` leaves it and `query` finds it (its build
//     figure is the batched build's; save and load are printed apart);
//   - "hnswlib": addPoint from LIRNDB_BENCH_THREADS threads, rows in order.
// Cosine metric (hnswlib: inner product over rows normalised beforehand, not
// timed), M 16, ef_construction 100, 1,000 held-out queries of the same
// distribution as the rows, exact top-10 ground truth from a cosine scan.
// Three data sets (LIRNDB_BENCH_SET):
//   - "own" (default): a Gaussian mixture of 100 clusters (spread 0.25),
//     drawn here;
//   - "numpy": the mixture bench/numpy_mixture.py draws with numpy (100
//     clusters far apart: centres N(0, 1) x 3, noise N(0, 1)), read from
//     LIRNDB_BENCH_DATA with each row's cluster.
//   - "tight": a Gaussian mixture of 1,000 clusters (spread 0.1, seed 12),
//     drawn here: ten times the clusters, each much tighter.
//
// Each round builds the three in turn (wall time of the build call alone),
// then for every ef of a ladder runs three passes of all queries on each of
// them, interleaved (one search thread, its CPU time): recall@10 and the
// median pass's QPS. QPS at
// matched recall 0.90 and 0.95 is interpolated linearly in recall between the
// two ladder points around the target. Ratios are taken within a round;
// medians [min-max] over the rounds at the end. With LIRNDB_BENCH_GRAPH=1 each
// graph is described too: layer-0 out-degree, nodes nobody links to on layer
// 0 and, for ours, nodes reachable from the entry point; on a set with
// clusters, per layer the share of edges between clusters and the fewest
// edges leading into one cluster.
//
// Environment: LIRNDB_BENCH_N (default 1000000), LIRNDB_BENCH_Q (1000),
// LIRNDB_BENCH_THREADS (5), LIRNDB_BENCH_ROUNDS (3), LIRNDB_BENCH_BATCH
// (1000), LIRNDB_BENCH_PATHS (subset of "whole,batched,saved,hnswlib"; "saved"
// needs "batched"),
// LIRNDB_BENCH_DATA (a directory: the data and the ground truth are read from
// it when present there for this N and Q, and written to it otherwise, so
// runs reuse them), LIRNDB_BENCH_GRAPHS (a directory: each graph is loaded
// from a file there when present, its build not timed, and built and saved
// there otherwise; for tuning searches on fixed graphs), LIRNDB_BENCH_COUNT
// (non-zero: distance computations per query of each graph at every ef of
// the ladder, and at matched recall with the time each one took),
// LIRNDB_BENCH_RENUMBER (non-zero: each of our graphs searched against a copy
// numbered in breadth-first order), LIRNDB_BENCH_FAILURES (an ef: queries by
// true neighbours found and, on a set with clusters, where each descent
// leaves the query's cluster; with LIRNDB_BENCH_UPPER_WIDTH our descent again
// that wide above layer 0, with LIRNDB_BENCH_DESCENT_ROWS that many base rows
// descending to their own clusters), LIRNDB_BENCH_LOCK (a file: each round
// holds an exclusive flock on it, so a series shares the bench lock between
// its rounds), LIRNDB_BENCH_EFS (a comma-separated ascending list: the ef
// ladder instead of the default one), LIRNDB_BENCH_MISSED (an ef: the true
// neighbours each of our graphs misses there beside those hnswlib's misses,
// each group described in both graphs: layer-0 in-degree, in-edges from the
// row's own 10 nearest rows, out-degree, a protected in-edge, when it was
// inserted), LIRNDB_BENCH_NEAR_IN (a count: that many rows spread over the
// set, by how many of their own 10 nearest rows link to them on layer 0),
// LIRNDB_BENCH_SELF (an ef: every LIRNDB_BENCH_SELF_STRIDE-th row searched
// for itself, the rows not found counted, by fifths of the insertion),
// LIRNDB_BENCH_LEVEL_MULTIPLIER (our graphs' level multiplier instead of
// the tool's 1/ln 32).
// Pin the run (taskset -c) to as many cores as threads.
#include <fcntl.h>
#include <hnswlib/hnswlib.h>
#include <sys/file.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/vector_bench.h"
#include "lirndb-core/posix_file.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/snapshot_builder.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "tests/index/support/gaussian_mixture.h"
#include "tests/index/support/hnsw_peer.h"

namespace {

using lirndb_index::DistanceMetric;
using lirndb_index::HnswConfig;
using lirndb_index::HnswIndex;
using lirndb_index::VectorId;

constexpr size_t kDim = 128, kK = 10, kM = 16, kEfConstruction = 100;
// The ef ladder; LIRNDB_BENCH_EFS (a comma-separated list, ascending)
// replaces it, e.g. "500" for the recall ceiling alone.
std::vector<size_t> ladder_from_env() {
  const char* env = std::getenv("LIRNDB_BENCH_EFS");
  if (env == nullptr) return {16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 500};
  std::vector<size_t> efs;
  std::stringstream in(env);
  for (std::string item; std::getline(in, item, ',');)
    if (const size_t ef = std::strtoul(item.c_str(), nullptr, 10); ef != 0) efs.push_back(ef);
  return efs.empty() ? std::vector<size_t>{500} : efs;
}
const std::vector<size_t> kLadder = ladder_from_env();

using lirndb_bench::env_size;
using lirndb_bench::thread_seconds;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Stat {
  double median, min, max;
};
Stat stat_of(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void normalise(std::vector<float>& rows) {
  lirndb_bench::normalise_rows(rows, kDim);
}

struct Data {
  size_t n = 0, nq = 0;
  std::vector<float> base, unit, queries;  // raw rows, the same normalised, raw queries
  std::vector<std::set<VectorId>> truth;
  std::vector<uint32_t> labels;  // each base row's cluster, when the set has them
  const float* query(size_t i) const { return &queries[i * kDim]; }
};

template <class T>
bool read_file(const std::filesystem::path& p, std::vector<T>& out, size_t count) {
  std::ifstream in(p, std::ios::binary);
  out.resize(count);
  return in &&
         in.read(reinterpret_cast<char*>(out.data()),
                 static_cast<std::streamsize>(count * sizeof(T))) &&
         in.peek() == EOF;
}

// Written under a temporary name and renamed, so a run that shares the
// directory never reads a half-written file.
template <class T>
void write_file(const std::filesystem::path& p, const std::vector<T>& v) {
  const std::filesystem::path tmp = p.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()),
              static_cast<std::streamsize>(v.size() * sizeof(T)));
  }
  std::filesystem::rename(tmp, p);
}

// Runs body(i) for every i below count on `threads` threads.
template <class Body>
void parallel_rows(size_t count, size_t threads, size_t stride, Body&& body) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(stride)) < count;) body(i);
    });
  }
  for (auto& th : pool) th.join();
}

// The exact cosine kK nearest normalised rows of a unit vector, nearest
// first, leaving out row `except`.
void nearest_of(const Data& d, const float* q, size_t except, uint32_t* out) {
  std::priority_queue<std::pair<float, uint32_t>> heap;  // top: farthest kept
  for (size_t r = 0; r < d.n; ++r) {
    if (r == except) continue;
    const float dist = 1.0f - lirndb_bench::dot_avx2(q, &d.unit[r * kDim], kDim);
    if (heap.size() < kK) {
      heap.emplace(dist, static_cast<uint32_t>(r));
    } else if (dist < heap.top().first) {
      heap.pop();
      heap.emplace(dist, static_cast<uint32_t>(r));
    }
  }
  for (size_t k = heap.size(); k-- > 0; heap.pop()) out[k] = heap.top().second;
}

// Exact cosine top-k of every query over the normalised rows, on `threads`.
std::vector<uint32_t> exact_truth(const Data& d, size_t threads) {
  std::vector<uint32_t> out(d.nq * kK);
  std::vector<float> q = d.queries;
  normalise(q);
  parallel_rows(d.nq, threads, 1,
                [&](size_t i) { nearest_of(d, &q[i * kDim], SIZE_MAX, &out[i * kK]); });
  return out;
}

// The data set: "own" (default), the mixture drawn here; or "numpy", the
// mixture bench/numpy_mixture.py writes into LIRNDB_BENCH_DATA (centres
// N(0, 1) x 3, noise N(0, 1), clusters far apart), with each row's cluster.
Data load_data(size_t n, size_t nq, size_t threads) {
  Data d;
  d.n = n;
  d.nq = nq;
  const char* dir_env = std::getenv("LIRNDB_BENCH_DATA");
  const std::filesystem::path dir = dir_env ? dir_env : "";
  const char* set_env = std::getenv("LIRNDB_BENCH_SET");
  const bool numpy = set_env != nullptr && std::string(set_env) == "numpy";
  const bool tight = set_env != nullptr && std::string(set_env) == "tight";
  const std::string prefix = numpy ? "numpy-" : tight ? "tight-" : "";
  const std::string tag =
      std::to_string(n) + "x" + std::to_string(kDim) + "-q" + std::to_string(nq);
  std::vector<float> all;
  std::vector<uint32_t> truth;
  const std::filesystem::path rows_file = dir / (prefix + "mixture-" + tag + ".f32");
  const std::filesystem::path truth_file = dir / (prefix + "truth-" + tag + ".u32");
  if (numpy) {
    if (!dir_env || !read_file(rows_file, all, (n + nq) * kDim)) {
      std::fprintf(stderr, "%s: missing; write it with bench/numpy_mixture.py %zu %zu %s\n",
                   rows_file.c_str(), n, nq, dir_env ? dir_env : "DIR");
      std::exit(1);
    }
    if (!read_file(dir / ("numpy-labels-" + tag + ".u32"), d.labels, n)) d.labels.clear();
  }
  const bool rows_cached = numpy || (dir_env && read_file(rows_file, all, (n + nq) * kDim));
  const bool cached = rows_cached && dir_env && read_file(truth_file, truth, nq * kK);
  if (!rows_cached)
    all = tight ? lirndb_index::testing::gaussian_mixture(n + nq, kDim, 1000, 12, 0.1f)
                : lirndb_index::testing::gaussian_mixture(n + nq, kDim, 100, 11, 0.25f);
  d.base.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(n * kDim));
  d.queries.assign(all.begin() + static_cast<ptrdiff_t>(n * kDim), all.end());
  all = {};
  d.unit = d.base;
  normalise(d.unit);
  if (!cached) {
    const auto t = std::chrono::steady_clock::now();
    truth = exact_truth(d, threads);
    std::printf("ground truth: exact cosine scan in %.1f s\n", seconds_since(t));
    if (dir_env) {
      std::filesystem::create_directories(dir);
      if (!rows_cached) {
        std::vector<float> again(d.base);
        again.insert(again.end(), d.queries.begin(), d.queries.end());
        write_file(rows_file, again);
      }
      write_file(truth_file, truth);
    }
  }
  d.truth.assign(nq, {});
  for (size_t i = 0; i < nq; ++i)
    for (size_t k = 0; k < kK; ++k) d.truth[i].insert(truth[i * kK + k]);
  return d;
}

HnswConfig our_config() {
  HnswConfig c;  // as build-index configures it
  c.metric = DistanceMetric::Cosine;
  c.max_connections = kM;
  c.max_connections_layer0 = 2 * kM;
  c.ef_construction = kEfConstruction;
  // LIRNDB_BENCH_LEVEL_MULTIPLIER: another level draw, for study (the
  // tool's is 1/ln 32 whatever M is).
  if (const char* e = std::getenv("LIRNDB_BENCH_LEVEL_MULTIPLIER"))
    c.level_multiplier = std::strtof(e, nullptr);
  return c;
}

std::shared_ptr<HnswIndex> build_ours(const Data& d, size_t threads, size_t batch, double* secs) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  std::vector<VectorId> ids(d.n);
  for (size_t i = 0; i < d.n; ++i) ids[i] = i;
  const auto t = std::chrono::steady_clock::now();
  auto index = std::make_shared<HnswIndex>(kDim, our_config());
  for (size_t start = 0; start < d.n; start += batch) {
    const size_t rows = std::min(batch, d.n - start);
    auto r = index->insert_batch_contiguous(
        std::span<const VectorId>(ids).subspan(start, rows),
        std::span<const float>(d.base).subspan(start * kDim, rows * kDim), kDim);
    if (!r.ok()) std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
  }
  *secs = seconds_since(t);
  return index;
}

struct Peer {
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};

Peer build_peer(const Data& d, size_t threads, double* secs) {
  Peer p;
  const auto t = std::chrono::steady_clock::now();
  p.space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
  p.index =
      std::make_unique<hnswlib::HierarchicalNSW<float>>(p.space.get(), d.n, kM, kEfConstruction);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t k = 0; k < threads; ++k) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < d.n;) p.index->addPoint(&d.unit[i * kDim], i);
    });
  }
  for (auto& th : pool) th.join();
  *secs = seconds_since(t);
  return p;
}

// One pass of every query at one ef: recall@10 and QPS (thread CPU time).
struct Point {
  double recall, qps;
};

Point pass_ours(HnswIndex& index, const Data& d, size_t ef) {
  index.set_ef_search(ef);
  size_t hit = 0;
  const double t = thread_seconds();
  for (size_t i = 0; i < d.nq; ++i) {
    auto hits = index.search(std::span<const float>(d.query(i), kDim), kK);
    if (hits.ok())
      for (const auto& h : *hits) hit += d.truth[i].count(h.id);
  }
  const double s = thread_seconds() - t;
  return {static_cast<double>(hit) / static_cast<double>(d.nq * kK), static_cast<double>(d.nq) / s};
}

Point pass_peer(Peer& p, const Data& d, size_t ef) {
  p.index->setEf(ef);
  size_t hit = 0;
  std::vector<float> q(kDim);
  const double t = thread_seconds();
  for (size_t i = 0; i < d.nq; ++i) {
    // The query is normalised in the timed loop, as ours is.
    std::copy(d.query(i), d.query(i) + kDim, q.begin());
    normalise(q);
    for (auto pq = p.index->searchKnn(q.data(), kK); !pq.empty(); pq.pop())
      hit += d.truth[i].count(pq.top().second);
  }
  const double s = thread_seconds() - t;
  return {static_cast<double>(hit) / static_cast<double>(d.nq * kK), static_cast<double>(d.nq) / s};
}

// Distance computations per query, counted on a copy of each library's search
// that walks the same graph (LIRNDB_BENCH_COUNT): each neighbour is measured
// once per layer search, when first seen; its recall is printed beside the
// library's own, which it must match. With the computations at matched
// recall, the time per computation separates the graph's share of a QPS
// ratio from the cost of each visit.
using Hit = std::pair<float, uint32_t>;

// One best-first search of a layer from `entries` keeping ef results,
// nearest first. stop_when_full: stop on a candidate beyond the farthest
// result only once ef results are held (ours), or always (hnswlib).
template <class Neighbours, class Distance>
std::vector<Hit> count_layer(const std::vector<Hit>& entries, size_t ef, bool stop_when_full,
                             Neighbours&& neighbours, Distance&& distance,
                             std::vector<uint32_t>& mark, uint32_t& epoch, size_t& computed) {
  ++epoch;
  std::priority_queue<Hit, std::vector<Hit>, std::greater<Hit>> candidates;
  std::priority_queue<Hit> results;
  for (const Hit& e : entries) {
    if (mark[e.second] == epoch) continue;
    mark[e.second] = epoch;
    candidates.push(e);
    results.push(e);
    if (results.size() > ef) results.pop();
  }
  std::vector<uint32_t> ids;
  while (!candidates.empty()) {
    const Hit c = candidates.top();
    if (c.first > results.top().first && (!stop_when_full || results.size() >= ef)) break;
    candidates.pop();
    neighbours(c.second, ids);
    for (uint32_t id : ids) {
      if (mark[id] == epoch) continue;
      mark[id] = epoch;
      const float dist = distance(id);
      ++computed;
      if (results.size() < ef || dist < results.top().first) {
        candidates.push({dist, id});
        results.push({dist, id});
        if (results.size() > ef) results.pop();
      }
    }
  }
  std::vector<Hit> out;
  for (; !results.empty(); results.pop()) out.push_back(results.top());
  std::reverse(out.begin(), out.end());
  return out;
}

struct Count {
  double recall, computed;  // per query
};

// Where a descent leaves the query's cluster (a labelled set only): per
// layer, the queries whose nearest node after that layer lies in the
// cluster of the query's true nearest row, over all queries and over those
// that end with no true neighbour at all.
struct Descent {
  static constexpr uint32_t kLayers = 17;
  uint64_t queries = 0, missed = 0;
  uint64_t right[kLayers] = {}, right_missed[kLayers] = {}, seen[kLayers] = {},
           seen_missed[kLayers] = {};
  bool layer_right[kLayers] = {}, layer_seen[kLayers] = {};
  std::map<uint32_t, uint32_t> missed_by_cluster;  // clusters of the queries with no hit
  void begin() { std::fill(std::begin(layer_seen), std::end(layer_seen), false); }
  uint32_t cluster = 0;
  void note(const Data& d, size_t query, uint32_t layer, uint64_t nearest_row) {
    if (d.labels.empty() || layer >= kLayers || nearest_row >= d.n) return;
    cluster = d.labels[*d.truth[query].begin()];
    layer_seen[layer] = true;
    layer_right[layer] = d.labels[nearest_row] == d.labels[*d.truth[query].begin()];
  }
  void end(size_t hits) {
    ++queries;
    missed += hits == 0;
    if (hits == 0) ++missed_by_cluster[cluster];
    for (uint32_t l = 0; l < kLayers; ++l) {
      if (!layer_seen[l]) continue;
      ++seen[l];
      right[l] += layer_right[l];
      if (hits == 0) {
        ++seen_missed[l];
        right_missed[l] += layer_right[l];
      }
    }
  }
  void print(const char* name, size_t ef) const {
    if (queries == 0) return;
    std::printf("descent %s at ef %zu: %lu of %lu queries with no hit; in the cluster after layer",
                name, ef, missed, queries);
    for (uint32_t l = kLayers; l-- > 0;)
      if (seen[l] != 0)
        std::printf(" %u: %lu/%lu (no-hit %lu/%lu)", l, right[l], seen[l], right_missed[l],
                    seen_missed[l]);
    if (missed <= 20) {  // a few regions missed, or misses everywhere
      std::printf("; no-hit queries by cluster:");
      for (const auto& [c, count] : missed_by_cluster) std::printf(" %u:%u", c, count);
    }
    std::printf("\n");
  }
};

float unit_cosine(const float* q, const float* v) {
  float dot = 0;
  for (size_t i = 0; i < kDim; ++i) dot += q[i] * v[i];
  return 1.0f - dot;
}

// Ours: ef 1 above layer 1, min(max(ef, k), 5) on layer 1, ef on layer 0.
// upper_width (non-zero): every layer above 0 searched with this width
// instead, to tell a graph that has no way into a region from a descent too
// narrow to find it.
Count count_ours(const HnswIndex& index, const Data& d, size_t ef, Descent* trace = nullptr,
                 size_t upper_width = 0) {
  const lirndb_index::HnswIndexPeer raw(index);
  const auto entry = raw.entry_point();
  if (!entry) return {0, 0};
  std::vector<uint32_t> mark(index.node_extent(), 0);
  uint32_t epoch = 0;
  size_t computed = 0, hit = 0;
  std::vector<lirndb_index::InternalId> buf(std::max(raw.storage_layer0(), raw.cap_upper()));
  std::vector<float> q(kDim);
  for (size_t i = 0; i < d.nq; ++i) {
    std::copy(d.query(i), d.query(i) + kDim, q.begin());
    normalise(q);
    auto distance = [&](uint32_t dense) {
      const auto* n = raw.node(dense);
      return unit_cosine(q.data(), static_cast<const float*>(raw.vector_data(n->vector_slot)));
    };
    std::vector<Hit> w{{distance(entry->dense), entry->dense}};
    ++computed;
    if (trace) trace->begin();
    for (uint32_t l = entry->level + 1; l-- > 0;) {
      size_t width = l >= 2 ? 1 : l == 1 ? std::min<size_t>(std::max(ef, kK), 5) : ef;
      if (l >= 1 && upper_width != 0) width = upper_width;
      auto lists = [&](uint32_t dense, std::vector<uint32_t>& out) {
        out.clear();
        const auto* n = raw.node(dense);
        if (n == nullptr || n->level < l) return;
        const uint32_t c = raw.neighbors(*n, l).read(buf.data());
        out.assign(buf.begin(), buf.begin() + c);
      };
      std::vector<Hit> found = count_layer(w, width, true, lists, distance, mark, epoch, computed);
      if (!found.empty()) w.swap(found);
      if (trace) trace->note(d, i, l, raw.node(w.front().second)->id);
    }
    size_t got = 0;
    for (size_t k = 0; k < std::min(kK, w.size()); ++k)
      got += d.truth[i].count(raw.node(w[k].second)->id);
    hit += got;
    if (trace) trace->end(got);
  }
  return {static_cast<double>(hit) / static_cast<double>(d.nq * kK),
          static_cast<double>(computed) / static_cast<double>(d.nq)};
}

// hnswlib: greedy descent over every list entry above layer 0, then ef.
Count count_peer(Peer& p, const Data& d, size_t ef, Descent* trace = nullptr) {
  auto& h = *p.index;
  std::vector<uint32_t> mark(h.cur_element_count, 0);
  uint32_t epoch = 0;
  size_t computed = 0, hit = 0;
  std::vector<float> q(kDim);
  for (size_t i = 0; i < d.nq; ++i) {
    std::copy(d.query(i), d.query(i) + kDim, q.begin());
    normalise(q);
    auto distance = [&](uint32_t id) {
      return unit_cosine(q.data(), reinterpret_cast<const float*>(h.getDataByInternalId(id)));
    };
    uint32_t cur = h.enterpoint_node_;
    float best = distance(cur);
    ++computed;
    if (trace) trace->begin();
    for (int l = h.maxlevel_; l > 0; --l) {
      for (bool moved = true; moved;) {
        moved = false;
        const auto* list = reinterpret_cast<const unsigned*>(h.get_linklist(cur, l));
        const auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
        for (int j = 0, n = h.getListCount(const_cast<unsigned*>(list)); j < n; ++j) {
          const float dist = distance(ids[j]);
          ++computed;
          if (dist < best) {
            best = dist;
            cur = ids[j];
            moved = true;
          }
        }
      }
      if (trace) trace->note(d, i, static_cast<uint32_t>(l), h.getExternalLabel(cur));
    }
    auto lists = [&](uint32_t id, std::vector<uint32_t>& out) {
      const auto* list = reinterpret_cast<const unsigned*>(h.get_linklist0(id));
      const auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
      out.assign(ids, ids + h.getListCount(const_cast<unsigned*>(list)));
    };
    const std::vector<Hit> w =
        count_layer({{best, cur}}, ef, false, lists, distance, mark, epoch, computed);
    if (trace && !w.empty()) trace->note(d, i, 0, h.getExternalLabel(w.front().second));
    size_t got = 0;
    for (size_t k = 0; k < std::min(kK, w.size()); ++k)
      got += d.truth[i].count(h.getExternalLabel(w[k].second));
    hit += got;
    if (trace) trace->end(got);
  }
  return {static_cast<double>(hit) / static_cast<double>(d.nq * kK),
          static_cast<double>(computed) / static_cast<double>(d.nq)};
}

// A copy of one of our graphs as a saved and loaded index would number it
// (LIRNDB_BENCH_RENUMBER): the reader hands out the nodes breadth first over
// layer 0 from the entry point, and the builder numbers them in that order.
// The same nodes, vectors, lists and entry point, so the same searches, with
// neighbours near each other in memory.
std::shared_ptr<HnswIndex> breadth_first_copy(const HnswIndex& index) {
  const lirndb_index::SnapshotReader reader(index);
  const auto entry = reader.entry();
  if (!entry || !entry->id) return nullptr;
  lirndb_index::SnapshotReader::Cursor node(reader);
  lirndb_index::SnapshotBuilder b(kDim, our_config(), reader.size());
  for (size_t i = 0; i < reader.size(); ++i) {
    node.seek(i);
    const std::span<float> v = b.begin_node(node.id());
    if (v.empty()) break;
    std::copy(node.vector(), node.vector() + kDim, v.begin());
    for (uint32_t l = 0; l <= node.level(); ++l) (void)b.add_list(node.list(l));
    (void)b.end_node(node.level());
  }
  auto copy = b.finish(entry->id, entry->level);
  if (!copy.ok()) {
    std::fprintf(stderr, "renumbered copy: %s\n", copy.error().c_str());
    return nullptr;
  }
  return *copy;
}

// QPS at `target` recall, linear in recall between the ladder points around
// it; 0 when no point reaches it. A curve that starts above the target gives
// its first point's QPS (a lower bound of the matched figure).
double matched_qps(const std::vector<Point>& curve, double target) {
  for (size_t i = 0; i < curve.size(); ++i) {
    if (curve[i].recall < target) continue;
    if (i == 0 || curve[i].recall <= curve[i - 1].recall) return curve[i].qps;
    const double f = (target - curve[i - 1].recall) / (curve[i].recall - curve[i - 1].recall);
    return curve[i - 1].qps + f * (curve[i].qps - curve[i - 1].qps);
  }
  return 0.0;
}

// How a graph joins the clusters of a labelled set, layer by layer: the
// share of edges between two clusters, and the cluster with the fewest edges
// coming in from other clusters (a region a search can hardly enter).
// edges(layer, visit) calls visit(from row, to row) for every edge of layer.
struct LayerJoin {
  uint64_t edges = 0, across = 0;
  std::vector<uint64_t> into;  // per cluster: edges from other clusters
};
template <class Edges>
void describe_joins(const char* name, const Data& d, uint32_t top, Edges&& edges) {
  if (d.labels.empty()) return;
  const uint32_t clusters = *std::max_element(d.labels.begin(), d.labels.end()) + 1;
  for (uint32_t l = 0; l <= top; ++l) {
    LayerJoin j;
    j.into.assign(clusters, 0);
    edges(l, [&](uint64_t from, uint64_t to) {
      if (from >= d.n || to >= d.n) return;
      ++j.edges;
      if (d.labels[from] != d.labels[to]) {
        ++j.across;
        ++j.into[d.labels[to]];
      }
    });
    if (j.edges == 0) break;
    const auto fewest = std::min_element(j.into.begin(), j.into.end());
    std::printf(
        "joins %s layer %u: %lu edges, %.4f between clusters, fewest into one cluster %lu "
        "(cluster %ld)\n",
        name, l, j.edges, static_cast<double>(j.across) / static_cast<double>(j.edges), *fewest,
        static_cast<long>(fewest - j.into.begin()));
  }
}

void describe_our_joins(const char* name, const HnswIndex& index, const Data& d) {
  const lirndb_index::HnswIndexPeer raw(index);
  const auto entry = raw.entry_point();
  const uint64_t n = index.node_extent();
  std::vector<lirndb_index::InternalId> buf(std::max(raw.storage_layer0(), raw.cap_upper()));
  describe_joins(name, d, entry ? entry->level : 0, [&](uint32_t l, auto&& visit) {
    for (uint64_t dn = 0; dn < n; ++dn) {
      const auto* nd = raw.node(static_cast<lirndb_index::InternalId>(dn));
      if (nd == nullptr || nd->level < l) continue;
      const uint32_t c = raw.neighbors(*nd, l).read(buf.data());
      for (uint32_t i = 0; i < c; ++i)
        if (const auto* to = raw.node(buf[i])) visit(static_cast<uint64_t>(nd->id), to->id);
    }
  });
}

void describe_peer_joins(const hnswlib::HierarchicalNSW<float>& h, const Data& d) {
  describe_joins("hnswlib", d, static_cast<uint32_t>(h.maxlevel_), [&](uint32_t l, auto&& visit) {
    for (size_t i = 0; i < h.cur_element_count; ++i) {
      const auto id = static_cast<hnswlib::tableint>(i);
      if (h.element_levels_[i] < static_cast<int>(l)) continue;
      auto* list = l == 0 ? h.get_linklist0(id) : h.get_linklist(id, static_cast<int>(l));
      const auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
      for (uint32_t j = 0, c = h.getListCount(list); j < c; ++j)
        visit(h.getExternalLabel(id), h.getExternalLabel(ids[j]));
    }
  });
}

// Layer-0 shape of one of our graphs.
void describe_graph(const char* name, const HnswIndex& index) {
  const lirndb_index::HnswIndexPeer raw(index);
  const uint64_t n = index.node_extent();
  std::vector<uint32_t> in_degree(n, 0), ids(raw.storage_layer0());
  std::map<uint32_t, uint64_t> by_degree;
  uint64_t sum = 0, over_cap = 0;
  for (uint64_t dn = 0; dn < n; ++dn) {
    const auto* nd = raw.node(static_cast<lirndb_index::InternalId>(dn));
    if (nd == nullptr) continue;
    const uint32_t c = raw.neighbors(*nd, 0).read(ids.data());
    sum += c;
    over_cap += c > raw.cap_layer0();
    ++by_degree[std::min<uint32_t>(c, raw.cap_layer0())];
    for (uint32_t i = 0; i < c; ++i)
      if (ids[i] < n) ++in_degree[ids[i]];
  }
  const uint64_t no_in = static_cast<uint64_t>(std::count(in_degree.begin(), in_degree.end(), 0u));
  uint64_t below4 = 0, below8 = 0, below16 = 0;
  for (const auto& [deg, count] : by_degree) {
    below4 += deg < 4 ? count : 0;
    below8 += deg < 8 ? count : 0;
    below16 += deg < 16 ? count : 0;
  }
  const auto report = raw.diagnose_connectivity();
  std::printf(
      "graph %s: layer-0 out-degree mean %.2f, below 4: %lu, below 8: %lu, below 16: %lu, over "
      "the cap: %lu; no in-edge: %lu; reachable %lu of %lu\n",
      name, static_cast<double>(sum) / static_cast<double>(std::max<uint64_t>(n, 1)), below4,
      below8, below16, over_cap, no_in, report.reachable, report.total);
}

// Layer-0 shape of hnswlib's graph, in the same terms.
void describe_peer_graph(const hnswlib::HierarchicalNSW<float>& index) {
  const size_t n = index.cur_element_count;
  std::vector<uint32_t> in_degree(n, 0);
  uint64_t sum = 0, below4 = 0, below8 = 0, below16 = 0;
  for (size_t i = 0; i < n; ++i) {
    auto* list = index.get_linklist0(static_cast<hnswlib::tableint>(i));
    const uint32_t c = index.getListCount(list);
    const auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    sum += c;
    below4 += c < 4;
    below8 += c < 8;
    below16 += c < 16;
    for (uint32_t j = 0; j < c; ++j)
      if (ids[j] < n) ++in_degree[ids[j]];
  }
  const uint64_t no_in = static_cast<uint64_t>(std::count(in_degree.begin(), in_degree.end(), 0u));
  std::printf(
      "graph hnswlib: layer-0 out-degree mean %.2f, below 4: %lu, below 8: %lu, below 16: %lu; "
      "no in-edge: %lu\n",
      static_cast<double>(sum) / static_cast<double>(std::max<size_t>(n, 1)), below4, below8,
      below16, no_in);
}

// The layer-0 graph in row numbers (LIRNDB_BENCH_MISSED): each row's
// out-list, its in-degree and, for ours, the row that keeps a protected edge
// to it (kNone when none does, and always for hnswlib).
struct RowGraph {
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::vector<uint32_t>> out;
  std::vector<uint32_t> in, parent;
  void count_in() {
    in.assign(out.size(), 0);
    for (const auto& list : out)
      for (uint32_t r : list) ++in[r];
  }
  bool links(uint32_t from, uint32_t to) const {
    return std::find(out[from].begin(), out[from].end(), to) != out[from].end();
  }
};

RowGraph our_rows(const HnswIndex& index, size_t n) {
  const lirndb_index::HnswIndexPeer raw(index);
  RowGraph g;
  g.out.resize(n);
  g.parent.assign(n, RowGraph::kNone);
  std::vector<lirndb_index::InternalId> buf(raw.storage_layer0());
  for (uint64_t dn = 0, extent = index.node_extent(); dn < extent; ++dn) {
    const auto* nd = raw.node(static_cast<lirndb_index::InternalId>(dn));
    if (nd == nullptr || !nd->current() || static_cast<uint64_t>(nd->id) >= n) continue;
    const auto row = static_cast<uint32_t>(nd->id);
    const auto list = raw.neighbors(*nd, 0);
    const uint32_t c = list.read(buf.data());
    for (uint32_t i = 0; i < c; ++i)
      if (const auto* to = raw.node(buf[i]); to != nullptr && static_cast<uint64_t>(to->id) < n)
        g.out[row].push_back(static_cast<uint32_t>(to->id));
    if (const auto* p = raw.node(list.parent()); p != nullptr && static_cast<uint64_t>(p->id) < n)
      g.parent[row] = static_cast<uint32_t>(p->id);
  }
  g.count_in();
  return g;
}

RowGraph peer_rows(const hnswlib::HierarchicalNSW<float>& h, size_t n) {
  RowGraph g;
  g.out.resize(n);
  g.parent.assign(n, RowGraph::kNone);
  for (size_t i = 0; i < h.cur_element_count; ++i) {
    const size_t row = h.getExternalLabel(static_cast<hnswlib::tableint>(i));
    auto* list = h.get_linklist0(static_cast<hnswlib::tableint>(i));
    const auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    for (uint32_t j = 0, c = h.getListCount(list); j < c; ++j)
      g.out[row].push_back(static_cast<uint32_t>(h.getExternalLabel(ids[j])));
  }
  g.count_in();
  return g;
}

// Each query's reported rows at ef.
std::vector<std::vector<uint32_t>> found_ours(HnswIndex& index, const Data& d, size_t ef) {
  index.set_ef_search(ef);
  std::vector<std::vector<uint32_t>> out(d.nq);
  for (size_t i = 0; i < d.nq; ++i)
    if (auto hits = index.search(std::span<const float>(d.query(i), kDim), kK); hits.ok())
      for (const auto& h : *hits) out[i].push_back(static_cast<uint32_t>(h.id));
  return out;
}

std::vector<std::vector<uint32_t>> found_peer(Peer& p, const Data& d, size_t ef) {
  p.index->setEf(ef);
  std::vector<std::vector<uint32_t>> out(d.nq);
  std::vector<float> q(kDim);
  for (size_t i = 0; i < d.nq; ++i) {
    std::copy(d.query(i), d.query(i) + kDim, q.begin());
    normalise(q);
    for (auto pq = p.index->searchKnn(q.data(), kK); !pq.empty(); pq.pop())
      out[i].push_back(static_cast<uint32_t>(pq.top().second));
  }
  return out;
}

// The exact kK nearest other rows of each of `rows`, on `threads`.
std::map<uint32_t, std::vector<uint32_t>> nearest_rows(const Data& d,
                                                       const std::vector<uint32_t>& rows,
                                                       size_t threads) {
  std::vector<uint32_t> near(rows.size() * kK);
  parallel_rows(rows.size(), threads, 1, [&](size_t i) {
    nearest_of(d, &d.unit[size_t{rows[i]} * kDim], rows[i], &near[i * kK]);
  });
  std::map<uint32_t, std::vector<uint32_t>> out;
  for (size_t i = 0; i < rows.size(); ++i)
    out[rows[i]].assign(near.begin() + static_cast<ptrdiff_t>(i * kK),
                        near.begin() + static_cast<ptrdiff_t>((i + 1) * kK));
  return out;
}

// One group of rows described in one graph: layer-0 in-degree, in-edges from
// the row's own kK nearest rows, out-degree, a protected in-edge (ours), and
// when the row was inserted (fifths of the insertion; batch b of the build
// inserted rows b * batch on into a graph that held those before).
void describe_rows(const char* group, const char* graph_name, const std::vector<uint32_t>& rows,
                   const RowGraph& g, const std::map<uint32_t, std::vector<uint32_t>>& near,
                   size_t n, size_t batch) {
  if (rows.empty()) return;
  double in_sum = 0, near_sum = 0, out_sum = 0;
  size_t in_low = 0, near_none = 0, near_one = 0, with_parent = 0, parent_near = 0,
         first_batches = 0;
  size_t fifth[5] = {};
  for (uint32_t r : rows) {
    in_sum += g.in[r];
    in_low += g.in[r] <= 2;
    out_sum += static_cast<double>(g.out[r].size());
    size_t from_near = 0;
    for (uint32_t s : near.at(r)) from_near += g.links(s, r);
    near_sum += static_cast<double>(from_near);
    near_none += from_near == 0;
    near_one += from_near <= 1;
    if (g.parent[r] != RowGraph::kNone) {
      ++with_parent;
      const auto& nr = near.at(r);
      parent_near += std::find(nr.begin(), nr.end(), g.parent[r]) != nr.end();
    }
    ++fifth[std::min<size_t>(4, r * 5 / n)];
    first_batches += r < 10 * batch;
  }
  const double k = static_cast<double>(rows.size());
  std::printf(
      "missed-rows %-22s in %-7s: %zu rows; in-degree mean %.1f, <=2: %zu; in-edges from its %zu "
      "nearest mean %.2f, none: %zu, <=1: %zu; out-degree mean %.1f; protected in-edge %zu (from a "
      "nearest %zu); inserted by fifths %zu/%zu/%zu/%zu/%zu, in the first 10 batches %zu\n",
      group, graph_name, rows.size(), in_sum / k, in_low, kK, near_sum / k, near_none, near_one,
      out_sum / k, with_parent, parent_near, fifth[0], fifth[1], fifth[2], fifth[3], fifth[4],
      first_batches);
}

// LIRNDB_BENCH_MISSED: the true neighbours one graph misses at ef, beside
// the other's, each group described in both graphs; a sample of true
// neighbours both find is the baseline.
void describe_missed(const char* name, const RowGraph& ours,
                     const std::vector<std::vector<uint32_t>>& ours_found, const RowGraph& peer,
                     const std::vector<std::vector<uint32_t>>& peer_found, const Data& d, size_t ef,
                     size_t batch, size_t threads) {
  std::vector<uint32_t> missed_ours, missed_peer, missed_both, found_both;
  size_t pairs_ours = 0, pairs_peer = 0, pairs_both = 0;
  for (size_t i = 0; i < d.nq; ++i) {
    for (VectorId t : d.truth[i]) {
      const auto r = static_cast<uint32_t>(t);
      const bool o =
          std::find(ours_found[i].begin(), ours_found[i].end(), r) != ours_found[i].end();
      const bool p =
          std::find(peer_found[i].begin(), peer_found[i].end(), r) != peer_found[i].end();
      if (!o) ++pairs_ours, missed_ours.push_back(r);
      if (!p) ++pairs_peer, missed_peer.push_back(r);
      if (!o && !p) ++pairs_both, missed_both.push_back(r);
      if (o && p && i % 5 == 0 && (found_both.size() < 400)) found_both.push_back(r);
    }
  }
  for (auto* v : {&missed_ours, &missed_peer, &missed_both, &found_both}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  std::vector<uint32_t> all = missed_ours;
  all.insert(all.end(), missed_peer.begin(), missed_peer.end());
  all.insert(all.end(), found_both.begin(), found_both.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const auto near = nearest_rows(d, all, threads);
  std::printf("missed at ef %zu: %s %zu (query, row) pairs, hnswlib %zu, both %zu\n", ef, name,
              pairs_ours, pairs_peer, pairs_both);
  const std::string by_ours = std::string("missed by ") + name;
  for (const auto& [group, rows] :
       {std::pair<std::string, const std::vector<uint32_t>*>{by_ours, &missed_ours},
        {"missed by hnswlib", &missed_peer},
        {"missed by both", &missed_both},
        {"found by both (sample)", &found_both}}) {
    describe_rows(group.c_str(), name, *rows, ours, near, d.n, batch);
    describe_rows(group.c_str(), "hnswlib", *rows, peer, near, d.n, batch);
  }
  std::fflush(stdout);
}

// LIRNDB_BENCH_SELF (an ef): every LIRNDB_BENCH_SELF_STRIDE-th base row
// (default 1) searched for itself at that ef on `threads`, counting the
// rows not among their own kK results: a node the search cannot reach is
// lost to every query that needs it, and this counts such nodes over the
// whole set instead of through 1,000 queries.
template <class Search>
size_t self_misses(const Data& d, size_t stride, size_t threads, Search&& search) {
  std::atomic<size_t> missed{0};
  std::atomic<size_t> fifth[5] = {};
  parallel_rows(d.n, threads, stride, [&](size_t row) {
    if (!search(row)) {
      missed.fetch_add(1, std::memory_order_relaxed);
      fifth[std::min<size_t>(4, row * 5 / d.n)].fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::printf("  self-missed rows by fifths of the insertion: %zu/%zu/%zu/%zu/%zu\n",
              fifth[0].load(), fifth[1].load(), fifth[2].load(), fifth[3].load(), fifth[4].load());
  return missed.load();
}

}  // namespace

int main() {
  const size_t n = env_size("LIRNDB_BENCH_N", 1000000);
  const size_t nq = env_size("LIRNDB_BENCH_Q", 1000);
  const size_t threads = std::max<size_t>(1, env_size("LIRNDB_BENCH_THREADS", 5));
  const size_t rounds = std::max<size_t>(1, env_size("LIRNDB_BENCH_ROUNDS", 3));
  const size_t batch = std::max<size_t>(1, env_size("LIRNDB_BENCH_BATCH", 1000));
  const bool graph = env_size("LIRNDB_BENCH_GRAPH", 0) != 0;
  const char* paths_env = std::getenv("LIRNDB_BENCH_PATHS");
  const std::string paths = paths_env ? paths_env : "whole,batched,saved,hnswlib";
  // "saved" is the batched graph saved and loaded, so it needs "batched".
  const bool batched_wanted = paths.find("batched") != std::string::npos;
  const bool want[4] = {paths.find("whole") != std::string::npos, batched_wanted,
                        batched_wanted && paths.find("saved") != std::string::npos,
                        paths.find("hnswlib") != std::string::npos};
  const char* names[4] = {"whole", "batched", "saved", "hnswlib"};
  // Paths 0 to 2 are ours, 3 is hnswlib's.
  constexpr size_t kPeer = 3;
  auto is_ours = [](size_t p) { return p < kPeer; };

  std::printf(
      "scale: %zu x %zu cosine Gaussian mixture, %zu held-out queries, M %zu, ef_construction %zu, "
      "%zu build threads, 1 search thread, batches of %zu, %zu rounds\n",
      n, kDim, nq, kM, kEfConstruction, threads, batch, rounds);
  std::fflush(stdout);
  const Data d = load_data(n, nq, threads);
  const char* graphs_env = std::getenv("LIRNDB_BENCH_GRAPHS");
  const std::filesystem::path graphs = graphs_env ? graphs_env : "";

  // [path][round]: build seconds, curve over the ladder.
  std::vector<double> build[4];
  std::vector<std::vector<Point>> curves[4];
  const char* lock_env = std::getenv("LIRNDB_BENCH_LOCK");
  for (size_t round = 0; round < rounds; ++round) {
    // One round (its builds and searches) under the shared bench lock, so
    // others may measure between rounds.
    lirndb_core::Fd lock;
    if (lock_env != nullptr) {
      auto f = lirndb_core::open_file(lock_env, O_RDWR | O_CREAT);
      if (!f.ok() || ::flock(f->get(), LOCK_EX) != 0) {
        std::fprintf(stderr, "%s: cannot take the lock\n", lock_env);
        return 1;
      }
      lock = std::move(*f);
    }
    std::shared_ptr<HnswIndex> ours[3];
    Peer peer;
    for (size_t p = 0; p < 4; ++p) {
      if (!want[p]) continue;
      double s = 0;
      // With LIRNDB_BENCH_GRAPHS the graphs are kept in files and loaded
      // instead of built when there (search tuning: no build is timed).
      const std::filesystem::path file =
          graphs.empty() ? ""
                         : graphs / (std::string(names[p]) + "-" + std::to_string(d.n) +
                                     (is_ours(p) ? ".idx" : ".hnswlib"));
      const bool load = !graphs.empty() && std::filesystem::exists(file);
      if (p == 2) {
        // What `lirndb-bulk build-index` hands on: the batched graph as its
        // snapshot file holds it, loaded as `query` loads it. The build is
        // the batched one; the save and the load are not timed with it.
        const std::filesystem::path tmp =
            (graphs.empty() ? std::filesystem::temp_directory_path() : graphs) /
            ("saved-" + std::to_string(d.n) + "-" + std::to_string(::getpid()) + ".idx");
        const auto t = std::chrono::steady_clock::now();
        if (auto e = lirndb_tools::save_index(*ours[1], tmp)) {
          std::fprintf(stderr, "%s\n", e->c_str());
          return 1;
        }
        const double save_s = seconds_since(t);
        auto loaded = lirndb_tools::load_index(tmp);
        std::filesystem::remove(tmp);
        if (auto* e = std::get_if<std::string>(&loaded)) {
          std::fprintf(stderr, "%s\n", e->c_str());
          return 1;
        }
        ours[2] = std::get<std::shared_ptr<HnswIndex>>(loaded);
        std::printf("round %zu saved: save %.2f s, load %.2f s\n", round + 1, save_s,
                    seconds_since(t) - save_s);
        s = build[1].back();
      } else if (p < 2 && load) {
        auto loaded = lirndb_tools::load_index(file);
        if (auto* e = std::get_if<std::string>(&loaded)) {
          std::fprintf(stderr, "%s\n", e->c_str());
          return 1;
        }
        ours[p] = std::get<std::shared_ptr<HnswIndex>>(loaded);
      } else if (p < 2) {
        ours[p] = build_ours(d, threads, p == 0 ? d.n : batch, &s);
        if (!graphs.empty()) (void)lirndb_tools::save_index(*ours[p], file);
      } else if (load) {
        peer.space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
        peer.index =
            std::make_unique<hnswlib::HierarchicalNSW<float>>(peer.space.get(), file.string());
      } else {
        peer = build_peer(d, threads, &s);
        if (!graphs.empty()) peer.index->saveIndex(file.string());
      }
      if (p < 2 && graph) {
        describe_graph(names[p], *ours[p]);
        describe_our_joins(names[p], *ours[p], d);
      }
      if (p == kPeer && graph) {
        describe_peer_graph(*peer.index);
        describe_peer_joins(*peer.index, d);
      }
      build[p].push_back(s);
      std::printf("round %zu build %s: %.2f s\n", round + 1, names[p], s);
      std::fflush(stdout);
    }
    for (size_t p = 0; p < 4; ++p) curves[p].emplace_back();
    for (size_t ef : kLadder) {
      std::printf("round %zu ef %zu:", round + 1, ef);
      // Three passes of each path, interleaved; the point keeps the median
      // pass's QPS (the recall is the same in every pass).
      std::vector<Point> passes[4];
      for (size_t k = 0; k < 3; ++k)
        for (size_t p = 0; p < 4; ++p)
          if (want[p])
            passes[p].push_back(is_ours(p) ? pass_ours(*ours[p], d, ef) : pass_peer(peer, d, ef));
      for (size_t p = 0; p < 4; ++p) {
        if (!want[p]) continue;
        std::vector<double> qps;
        for (const Point& x : passes[p]) qps.push_back(x.qps);
        const Point pt{passes[p][0].recall, stat_of(qps).median};
        curves[p].back().push_back(pt);
        std::printf(" %s recall %.4f %.0f QPS |", names[p], pt.recall, pt.qps);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    if (env_size("LIRNDB_BENCH_RENUMBER", 0) != 0) {
      // Each graph against its breadth-first copy, three interleaved passes
      // each per ef: the recall must be the same, the QPS ratio is what the
      // numbering alone is worth.
      for (size_t p = 0; p < 2; ++p) {
        if (!want[p]) continue;
        const std::shared_ptr<HnswIndex> copy = breadth_first_copy(*ours[p]);
        if (!copy) continue;
        for (size_t ef : {size_t{64}, size_t{128}, size_t{256}, size_t{500}}) {
          std::vector<Point> as_built, renumbered;
          for (size_t k = 0; k < 3; ++k) {
            as_built.push_back(pass_ours(*ours[p], d, ef));
            renumbered.push_back(pass_ours(*copy, d, ef));
          }
          std::vector<double> a, r;
          for (size_t k = 0; k < 3; ++k) {
            a.push_back(as_built[k].qps);
            r.push_back(renumbered[k].qps);
          }
          const double qa = stat_of(a).median, qr = stat_of(r).median;
          std::printf(
              "round %zu renumbered %s ef %zu: recall %.4f / %.4f, QPS %.0f / %.0f, ratio %.2f\n",
              round + 1, names[p], ef, as_built[0].recall, renumbered[0].recall, qa, qr, qr / qa);
        }
      }
      std::fflush(stdout);
    }
    if (env_size("LIRNDB_BENCH_COUNT", 0) != 0) {
      std::vector<Point> counts[4];  // {recall, computations per query} over the ladder
      for (size_t ef : kLadder) {
        std::printf("round %zu count ef %zu:", round + 1, ef);
        for (size_t p = 0; p < 4; ++p) {
          if (!want[p]) continue;
          const Count c = is_ours(p) ? count_ours(*ours[p], d, ef) : count_peer(peer, d, ef);
          counts[p].push_back({c.recall, c.computed});
          std::printf(" %s recall %.4f %.0f computations |", names[p], c.recall, c.computed);
        }
        std::printf("\n");
      }
      for (const double target : {0.90, 0.95}) {
        std::printf("round %zu at recall %.2f:", round + 1, target);
        for (size_t p = 0; p < 4; ++p) {
          if (!want[p]) continue;
          const double computed = matched_qps(counts[p], target);
          const double qps = matched_qps(curves[p].back(), target);
          std::printf(" %s %.0f computations per query, %.0f ns each |", names[p], computed,
                      qps > 0 && computed > 0 ? 1e9 / (qps * computed) : 0.0);
        }
        std::printf("\n");
      }
      std::fflush(stdout);
    }
    if (const size_t ef = env_size("LIRNDB_BENCH_FAILURES", 0); ef != 0) {
      // How the misses spread over the queries: a graph that cannot reach a
      // region loses whole queries, one that is merely narrow loses a few
      // neighbours of many.
      for (size_t p = 0; p < 4; ++p) {
        if (!want[p]) continue;
        size_t hist[kK + 1] = {};
        std::vector<float> q(kDim);
        for (size_t i = 0; i < d.nq; ++i) {
          size_t hit = 0;
          if (is_ours(p)) {
            ours[p]->set_ef_search(ef);
            auto hits = ours[p]->search(std::span<const float>(d.query(i), kDim), kK);
            for (const auto& h : *hits) hit += d.truth[i].count(h.id);
          } else {
            peer.index->setEf(ef);
            std::copy(d.query(i), d.query(i) + kDim, q.begin());
            normalise(q);
            for (auto pq = peer.index->searchKnn(q.data(), kK); !pq.empty(); pq.pop())
              hit += d.truth[i].count(pq.top().second);
          }
          ++hist[hit];
        }
        std::printf("misses at ef %zu, %s: queries by hits of %zu:", ef, names[p], kK);
        for (size_t h = 0; h <= kK; ++h) std::printf(" %zu:%zu", h, hist[h]);
        std::printf("\n");
        if (!d.labels.empty()) {
          Descent trace;
          if (is_ours(p)) {
            (void)count_ours(*ours[p], d, ef, &trace);
          } else {
            (void)count_peer(peer, d, ef, &trace);
          }
          trace.print(names[p], ef);
          // LIRNDB_BENCH_UPPER_WIDTH: our descent again with that width on
          // every layer above 0.
          if (const size_t w = env_size("LIRNDB_BENCH_UPPER_WIDTH", 0); w != 0 && is_ours(p)) {
            Descent wide;
            const Count c = count_ours(*ours[p], d, ef, &wide, w);
            std::printf("width %zu above layer 0 (recall %.4f): ", w, c.recall);
            wide.print(names[p], ef);
          }
          // LIRNDB_BENCH_DESCENT_ROWS: the descent of that many base rows,
          // spread over the set, each looking for its own cluster: a measure
          // of how well the upper layers lead into every cluster, with far
          // less spread than the held-out queries give.
          if (const size_t rows = std::min(env_size("LIRNDB_BENCH_DESCENT_ROWS", 0), d.n)) {
            Data probe;
            probe.n = d.n;
            probe.nq = rows;
            probe.labels = d.labels;
            for (size_t r = 0; r < rows; ++r) {
              const size_t row = r * (d.n / rows);
              probe.queries.insert(probe.queries.end(), d.base.begin() + row * kDim,
                                   d.base.begin() + (row + 1) * kDim);
              probe.truth.push_back({static_cast<VectorId>(row)});
            }
            Descent rows_trace;
            if (is_ours(p)) {
              (void)count_ours(*ours[p], probe, kK, &rows_trace);
            } else {
              (void)count_peer(peer, probe, kK, &rows_trace);
            }
            std::printf("base rows: ");
            rows_trace.print(names[p], kK);
          }
        }
      }
      std::fflush(stdout);
    }
    if (const size_t sample = env_size("LIRNDB_BENCH_NEAR_IN", 0); sample != 0) {
      // How well each graph links rows from their own neighbourhood: of
      // `sample` rows spread over the set, the in-edges on layer 0 from each
      // row's kK nearest rows.
      std::vector<uint32_t> rows;
      for (size_t r = 0; r < sample; ++r) rows.push_back(static_cast<uint32_t>(r * (d.n / sample)));
      const auto near = nearest_rows(d, rows, threads);
      for (size_t p = 0; p < 4; ++p) {
        if (!want[p]) continue;
        const RowGraph g = is_ours(p) ? our_rows(*ours[p], d.n) : peer_rows(*peer.index, d.n);
        size_t hist[kK + 1] = {};
        double sum = 0;
        for (uint32_t r : rows) {
          size_t from_near = 0;
          for (uint32_t s : near.at(r)) from_near += g.links(s, r);
          ++hist[from_near];
          sum += static_cast<double>(from_near);
        }
        std::printf("round %zu near-in %s: mean %.3f, rows by in-edges from their %zu nearest:",
                    round + 1, names[p], sum / static_cast<double>(rows.size()), kK);
        for (size_t h = 0; h <= kK; ++h) std::printf(" %zu:%zu", h, hist[h]);
        std::printf("\n");
      }
      std::fflush(stdout);
    }
    if (const size_t ef = env_size("LIRNDB_BENCH_SELF", 0); ef != 0) {
      const size_t stride = std::max<size_t>(1, env_size("LIRNDB_BENCH_SELF_STRIDE", 1));
      for (size_t p = 0; p < 4; ++p) {
        if (!want[p]) continue;
        size_t missed = 0;
        if (is_ours(p)) {
          ours[p]->set_ef_search(ef);
          missed = self_misses(d, stride, threads, [&](size_t row) {
            auto hits = ours[p]->search(std::span<const float>(&d.base[row * kDim], kDim), kK);
            if (!hits.ok()) return false;
            for (const auto& h : *hits)
              if (h.id == row) return true;
            return false;
          });
        } else {
          peer.index->setEf(ef);
          missed = self_misses(d, stride, threads, [&](size_t row) {
            for (auto pq = peer.index->searchKnn(&d.unit[row * kDim], kK); !pq.empty(); pq.pop())
              if (pq.top().second == row) return true;
            return false;
          });
        }
        std::printf("round %zu self %s at ef %zu: %zu of %zu rows not found\n", round + 1, names[p],
                    ef, missed, (d.n + stride - 1) / stride);
      }
      std::fflush(stdout);
    }
    if (const size_t ef = env_size("LIRNDB_BENCH_MISSED", 0); ef != 0 && want[kPeer]) {
      // The true neighbours each of our graphs misses, beside hnswlib's.
      const RowGraph peer_graph = peer_rows(*peer.index, d.n);
      const auto peer_found = found_peer(peer, d, ef);
      for (size_t p = 0; p < kPeer; ++p) {
        if (!want[p]) continue;
        describe_missed(names[p], our_rows(*ours[p], d.n), found_ours(*ours[p], d, ef), peer_graph,
                        peer_found, d, ef, p == 0 ? d.n : batch, threads);
      }
    }
    if (const size_t ef = env_size("LIRNDB_BENCH_PROFILE_EF", 0); ef != 0 && round + 1 == rounds) {
      // After the last round: searches only, for a profiler attached now
      // (perf record -p).
      const size_t secs = env_size("LIRNDB_BENCH_PROFILE_SECONDS", 30);
      std::printf("profiling: searches at ef %zu for %zu s\n", ef, secs);
      std::fflush(stdout);
      const auto t = std::chrono::steady_clock::now();
      while (seconds_since(t) < static_cast<double>(secs)) {
        for (size_t p = 0; p < 4; ++p) {
          if (!want[p]) continue;
          const Point pt = is_ours(p) ? pass_ours(*ours[p], d, ef) : pass_peer(peer, d, ef);
          std::printf("  %s recall %.4f %.0f QPS\n", names[p], pt.recall, pt.qps);
        }
      }
    }
  }

  std::printf("== medians [min-max] over %zu rounds\n", rounds);
  for (size_t p = 0; p < 4; ++p) {
    if (!want[p]) continue;
    const Stat b = stat_of(build[p]);
    std::printf("%-8s build %.2f s [%.2f-%.2f]", names[p], b.median, b.min, b.max);
    if (is_ours(p) && want[kPeer]) {
      std::vector<double> r;
      for (size_t i = 0; i < rounds; ++i) r.push_back(build[p][i] / build[kPeer][i]);
      const Stat s = stat_of(r);
      std::printf("  ratio to hnswlib %.2f [%.2f-%.2f]", s.median, s.min, s.max);
    }
    std::printf("\n");
    for (size_t e = 0; e < kLadder.size(); ++e) {
      std::vector<double> rec, qps;
      for (size_t i = 0; i < rounds; ++i) {
        rec.push_back(curves[p][i][e].recall);
        qps.push_back(curves[p][i][e].qps);
      }
      const Stat r = stat_of(rec), q = stat_of(qps);
      std::printf("%-8s ef %3zu recall %.4f [%.4f-%.4f] QPS %.0f [%.0f-%.0f]\n", names[p],
                  kLadder[e], r.median, r.min, r.max, q.median, q.min, q.max);
    }
  }
  for (double target : {0.90, 0.95}) {
    for (size_t p = 0; p < 4; ++p) {
      if (!want[p]) continue;
      std::vector<double> qps, ratio;
      for (size_t i = 0; i < rounds; ++i) {
        qps.push_back(matched_qps(curves[p][i], target));
        if (is_ours(p) && want[kPeer]) {
          const double theirs = matched_qps(curves[kPeer][i], target);
          ratio.push_back(theirs > 0 ? qps.back() / theirs : 0.0);
        }
      }
      const Stat q = stat_of(qps);
      std::printf("matched recall %.2f %-8s QPS %.0f [%.0f-%.0f]", target, names[p], q.median,
                  q.min, q.max);
      if (!ratio.empty()) {
        const Stat r = stat_of(ratio);
        std::printf("  ratio to hnswlib %.2f [%.2f-%.2f]", r.median, r.min, r.max);
      }
      std::printf("\n");
    }
  }
  if (want[kPeer]) {
    for (size_t p = 0; p < kPeer; ++p) {
      if (!want[p]) continue;
      std::vector<double> diff;
      for (size_t i = 0; i < rounds; ++i)
        diff.push_back(curves[p][i].back().recall - curves[kPeer][i].back().recall);
      const Stat s = stat_of(diff);
      std::printf("recall at ef %zu, %s minus hnswlib: %+.4f [%+.4f-%+.4f]\n",
                  kLadder[kLadder.size() - 1], names[p], s.median, s.min, s.max);
    }
  }
  return 0;
}

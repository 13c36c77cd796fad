// What the scale benchmark (hnsw_scale_bench.cpp) and the graph study
// (hnsw_graph_study.cpp) share: the data sets and their exact ground truth,
// the graphs of the build paths (ours built or loaded, hnswlib's beside them),
// one pass of the queries over each, and the searches that count distance
// computations (and can trace a descent) on a copy of each library's walk.
// Cosine metric (hnswlib: inner product over rows normalised beforehand), M
// 16, ef_construction 100, 128 dimensions, top 10.
#pragma once

#include <hnswlib/hnswlib.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <queue>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/vector_bench.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "tests/index/support/gaussian_mixture.h"
#include "tests/index/support/hnsw_peer.h"

namespace lirndb_bench::scale {

using lirndb_index::DistanceMetric;
using lirndb_index::HnswConfig;
using lirndb_index::HnswIndex;
using lirndb_index::VectorId;

inline constexpr size_t kDim = 128, kK = 10, kM = 16, kEfConstruction = 100;

// The switches both programs read, for their usage texts.
inline constexpr const char* kDataAndGraphSwitches =
    R"(  LIRNDB_BENCH_N         rows (default 1000000)
  LIRNDB_BENCH_Q         held-out queries (default 1000)
  LIRNDB_BENCH_THREADS   build and ground-truth threads (default 5)
  LIRNDB_BENCH_BATCH     rows per batch of "batched" (default 1000)
  LIRNDB_BENCH_PATHS     a subset of "whole,batched,saved,hnswlib" (the
                         default); "saved" needs "batched"
  LIRNDB_BENCH_SET       the data set: "own" (default: 100 clusters, spread
                         0.25), "tight" (1,000 clusters, spread 0.1) or
                         "numpy" (bench/numpy_mixture.py's, read from
                         LIRNDB_BENCH_DATA with each row's cluster)
  LIRNDB_BENCH_DATA      a directory: the rows and the ground truth are read
                         from it when present there for this N and Q, and
                         written to it otherwise, so runs reuse them
  LIRNDB_BENCH_GRAPHS    a directory: each graph is loaded from a file there
                         when present (not built), and built and saved there
                         otherwise: fixed graphs for tuning or studying
)";

// With an argument, prints `usage`: on stdout for --help (status 0), on
// stderr otherwise (status 2); returns that status, or -1 with no argument.
inline int usage_status(int argc, char** argv, const std::string& usage) {
  if (argc < 2) return -1;
  const bool help = argc == 2 && std::string(argv[1]) == "--help";
  std::fputs(usage.c_str(), help ? stdout : stderr);
  return help ? 0 : 2;
}

// The sizes both programs take: rows, held-out queries, build threads,
// rows per batch of "batched".
struct Sizes {
  size_t n, nq, threads, batch;
};
inline Sizes sizes_from_env() {
  return {env_size("LIRNDB_BENCH_N", 1000000), env_size("LIRNDB_BENCH_Q", 1000),
          std::max<size_t>(1, env_size("LIRNDB_BENCH_THREADS", 5)),
          std::max<size_t>(1, env_size("LIRNDB_BENCH_BATCH", 1000))};
}

// The ef ladder; LIRNDB_BENCH_EFS (a comma-separated list, ascending)
// replaces it, e.g. "500" for the recall ceiling alone.
inline std::vector<size_t> ladder_from_env() {
  const char* env = std::getenv("LIRNDB_BENCH_EFS");
  if (env == nullptr) return {16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 500};
  std::vector<size_t> efs;
  std::stringstream in(env);
  for (std::string item; std::getline(in, item, ',');)
    if (const size_t ef = std::strtoul(item.c_str(), nullptr, 10); ef != 0) efs.push_back(ef);
  return efs.empty() ? std::vector<size_t>{500} : efs;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

inline void normalise(std::vector<float>& rows) {
  normalise_rows(rows, kDim);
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
inline void nearest_of(const Data& d, const float* q, size_t except, uint32_t* out) {
  std::priority_queue<std::pair<float, uint32_t>> heap;  // top: farthest kept
  for (size_t r = 0; r < d.n; ++r) {
    if (r == except) continue;
    const float dist = 1.0f - dot_avx2(q, &d.unit[r * kDim], kDim);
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
inline std::vector<uint32_t> exact_truth(const Data& d, size_t threads) {
  std::vector<uint32_t> out(d.nq * kK);
  std::vector<float> q = d.queries;
  normalise(q);
  parallel_rows(d.nq, threads, 1,
                [&](size_t i) { nearest_of(d, &q[i * kDim], SIZE_MAX, &out[i * kK]); });
  return out;
}

// The data set of LIRNDB_BENCH_SET: "own" (default), the mixture drawn here;
// "numpy", the mixture bench/numpy_mixture.py writes into LIRNDB_BENCH_DATA
// (centres N(0, 1) x 3, noise N(0, 1), clusters far apart), with each row's
// cluster; "tight", 1,000 clusters of spread 0.1 drawn here. With
// LIRNDB_BENCH_DATA the rows and the ground truth are read from that
// directory when there, and written to it otherwise.
inline Data load_data(size_t n, size_t nq, size_t threads) {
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

// Our graphs' configuration, as build-index sets it (its level multiplier
// is 1/ln 32 whatever M is).
inline HnswConfig our_config() {
  return hnsw_config(DistanceMetric::Cosine, kM, kEfConstruction);
}

inline std::shared_ptr<HnswIndex> build_ours(const Data& d, const HnswConfig& config,
                                             size_t threads, size_t batch, double* secs) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  std::vector<VectorId> ids(d.n);
  for (size_t i = 0; i < d.n; ++i) ids[i] = i;
  const auto t = std::chrono::steady_clock::now();
  auto index = std::make_shared<HnswIndex>(kDim, config);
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

inline Peer build_peer(const Data& d, size_t threads, double* secs) {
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

// The build paths of LIRNDB_BENCH_PATHS: 0 to 2 are ours ("whole": one
// insert_batch_contiguous of the whole set; "batched": batches of
// LIRNDB_BENCH_BATCH rows; "saved": the batched graph saved and loaded
// back), 3 is hnswlib's addPoint.
inline constexpr size_t kPeer = 3;
inline constexpr std::array<const char*, 4> kPathNames = {"whole", "batched", "saved", "hnswlib"};
inline bool is_ours(size_t p) {
  return p < kPeer;
}
// The wanted paths; "saved" needs "batched".
inline std::array<bool, 4> wanted_paths() {
  const char* paths_env = std::getenv("LIRNDB_BENCH_PATHS");
  const std::string paths = paths_env ? paths_env : "whole,batched,saved,hnswlib";
  const bool batched_wanted = paths.find("batched") != std::string::npos;
  return {paths.find("whole") != std::string::npos, batched_wanted,
          batched_wanted && paths.find("saved") != std::string::npos,
          paths.find("hnswlib") != std::string::npos};
}

// The graphs of one round, one per wanted path.
struct Graphs {
  std::shared_ptr<HnswIndex> ours[3];  // whole, batched, saved
  Peer peer;
};

// Where the graphs come from: built from d on `threads` threads (batches of
// `batch` rows for "batched"), or, with a `graphs` directory, loaded from a
// file there when present (no build timed) and saved there once built.
struct GraphSource {
  const Data& d;
  HnswConfig config;
  size_t threads, batch;
  std::filesystem::path graphs;
};

// Seconds of one path's making: its build (0 when loaded; "saved" has none
// of its own), and for "saved" the save and the load.
struct Made {
  double build = 0, save = 0, load = 0;
};

// Makes path p's graph in g ("saved" after "batched"); false, after saying
// why on stderr, when a file cannot be written or read.
inline bool make_graph(size_t p, const GraphSource& src, Graphs& g, Made& made) {
  const Data& d = src.d;
  const std::filesystem::path& graphs = src.graphs;
  // With a graphs directory the graphs are kept in files and loaded instead
  // of built when there (search tuning: no build is timed).
  const std::filesystem::path file =
      graphs.empty() ? ""
                     : graphs / (std::string(kPathNames[p]) + "-" + std::to_string(d.n) +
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
    if (auto e = lirndb_tools::save_index(*g.ours[1], tmp)) {
      std::fprintf(stderr, "%s\n", e->c_str());
      return false;
    }
    made.save = seconds_since(t);
    auto loaded = lirndb_tools::load_index(tmp);
    std::filesystem::remove(tmp);
    if (auto* e = std::get_if<std::string>(&loaded)) {
      std::fprintf(stderr, "%s\n", e->c_str());
      return false;
    }
    g.ours[2] = std::get<std::shared_ptr<HnswIndex>>(loaded);
    made.load = seconds_since(t) - made.save;
  } else if (p < 2 && load) {
    auto loaded = lirndb_tools::load_index(file);
    if (auto* e = std::get_if<std::string>(&loaded)) {
      std::fprintf(stderr, "%s\n", e->c_str());
      return false;
    }
    g.ours[p] = std::get<std::shared_ptr<HnswIndex>>(loaded);
  } else if (p < 2) {
    g.ours[p] = build_ours(d, src.config, src.threads, p == 0 ? d.n : src.batch, &made.build);
    if (!graphs.empty()) (void)lirndb_tools::save_index(*g.ours[p], file);
  } else if (load) {
    g.peer.space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
    g.peer.index =
        std::make_unique<hnswlib::HierarchicalNSW<float>>(g.peer.space.get(), file.string());
  } else {
    g.peer = build_peer(d, src.threads, &made.build);
    if (!graphs.empty()) g.peer.index->saveIndex(file.string());
  }
  return true;
}

// Makes the graphs of the wanted paths in g, in path order, calling
// made(p, seconds) after each; false as soon as one cannot be made.
template <class OnMade>
bool make_graphs(const std::array<bool, 4>& want, const GraphSource& src, Graphs& g,
                 OnMade&& made) {
  for (size_t p = 0; p < 4; ++p) {
    if (!want[p]) continue;
    Made seconds;
    if (!make_graph(p, src, g, seconds)) return false;
    made(p, seconds);
  }
  return true;
}

// One pass of every query at one ef: recall@10 and QPS (thread CPU time).
struct Point {
  double recall, qps;
};

inline Point pass_ours(HnswIndex& index, const Data& d, size_t ef) {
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

inline Point pass_peer(Peer& p, const Data& d, size_t ef) {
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
// that walks the same graph: each neighbour is measured once per layer
// search, when first seen; its recall is the library's own, which it must
// match.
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

// What a counted search tells a trace of each query's descent: begin()
// before it, note(d, query, layer, row of the nearest node) after each
// layer, end(true neighbours found) after it. NoTrace is told nothing.
struct NoTrace {
  void begin() {}
  void note(const Data&, size_t, uint32_t, uint64_t) {}
  void end(size_t) {}
};

inline float unit_cosine(const float* q, const float* v) {
  float dot = 0;
  for (size_t i = 0; i < kDim; ++i) dot += q[i] * v[i];
  return 1.0f - dot;
}

// Ours: ef 1 above layer 1, min(max(ef, k), 5) on layer 1, ef on layer 0.
// upper_width (non-zero): every layer above 0 searched with this width
// instead, to tell a graph that has no way into a region from a descent too
// narrow to find it.
template <class Trace = NoTrace>
Count count_ours(const HnswIndex& index, const Data& d, size_t ef, Trace* trace = nullptr,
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
template <class Trace = NoTrace>
Count count_peer(Peer& p, const Data& d, size_t ef, Trace* trace = nullptr) {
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

}  // namespace lirndb_bench::scale

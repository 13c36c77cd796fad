// lirndb_cache_get on a cache of 10,000 entries of dimension 384 (the
// default), one thread. Every get reads and parses every entry of the cache
// (no index), so it is set beside the two costs it is made of: the prefix
// scan of the same records through the interface (lirndb_scan_prefix, the
// read every get must do), and a brute-force cosine over the same vectors
// held in memory as floats (what a host would do without the cache). Each
// figure is the median of 3 runs, the three interleaved.
//
// Usage: bench_cache_bench [dir] [entries] [dim] [gets per run]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lirndb.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double ms_per_call(int calls, F body) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) body(i);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1]
                                       : std::filesystem::temp_directory_path() /
                                             ("lirndb-cache-bench-" + std::to_string(::getpid()));
  const size_t entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const size_t dim = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 384;
  const int gets = argc > 4 ? std::atoi(argv[4]) : 10;
  std::filesystem::remove_all(dir);
  DatabaseHandle* db = lirndb_open(dir.c_str());
  if (db == nullptr) {
    std::fprintf(stderr, "lirndb_open failed\n");
    return 1;
  }

  std::mt19937 rng(42);
  std::normal_distribution<float> nd;
  std::vector<float> vectors(entries * dim);
  for (float& x : vectors) x = nd(rng);
  for (size_t i = 0; i < entries; ++i) {
    const std::string key = "question " + std::to_string(i);
    const std::string value = "answer " + std::to_string(i);
    if (lirndb_cache_put(db, "bench", key.c_str(), value.c_str(), &vectors[i * dim], dim, 0) != 0) {
      std::fprintf(stderr, "put %zu failed\n", i);
      return 1;
    }
  }
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < gets; ++i) {
    // Near one stored vector, so a hit at threshold 0.9.
    std::vector<float> q(vectors.begin() + static_cast<long>((i * 997 % entries) * dim),
                         vectors.begin() + static_cast<long>((i * 997 % entries + 1) * dim));
    for (float& x : q) x += 0.05f * nd(rng);
    queries.push_back(std::move(q));
  }

  const std::string prefix = "_cache/bench/";
  std::vector<double> get_ms, scan_ms, brute_ms;
  size_t hits = 0;
  volatile float sink = 0;
  for (int round = 0; round < 3; ++round) {
    get_ms.push_back(ms_per_call(gets, [&](int i) {
      size_t len = 0;
      char* v = lirndb_cache_get(db, "bench", queries[i].data(), dim, &len, 0.9f);
      if (v != nullptr) ++hits;
      lirndb_free_string(v);
    }));
    scan_ms.push_back(ms_per_call(gets, [&](int) {
      TxnHandle t = lirndb_begin_read_only(db);
      ScanIterator* it =
          lirndb_scan_prefix(db, t, reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
      lirndb_scan_free(it);
      lirndb_commit(db, t);
    }));
    brute_ms.push_back(ms_per_call(gets, [&](int i) {
      const float* q = queries[i].data();
      float best = -2;
      for (size_t e = 0; e < entries; ++e) {
        const float* v = &vectors[e * dim];
        float dot = 0, nq = 0, ne = 0;
        for (size_t d = 0; d < dim; ++d) {
          dot += q[d] * v[d];
          nq += q[d] * q[d];
          ne += v[d] * v[d];
        }
        best = std::max(best, dot / (std::sqrt(nq) * std::sqrt(ne)));
      }
      sink = sink + best;
    }));
  }
  if (hits != static_cast<size_t>(3 * gets)) {
    std::fprintf(stderr, "expected every get to hit: %zu of %d\n", hits, 3 * gets);
    return 1;
  }
  lirndb_close(db);
  std::filesystem::remove_all(dir);

  std::printf("cache_get on %zu entries of dimension %zu, 1 thread, median of 3 (ms per call)\n",
              entries, dim);
  std::printf("%14s %18s %18s %12s %12s\n", "cache_get", "prefix scan", "in-memory cosine",
              "get/scan", "get/cosine");
  std::printf("%14.2f %18.2f %18.2f %12.2f %12.2f\n", median(get_ms), median(scan_ms),
              median(brute_ms), median(get_ms) / median(scan_ms),
              median(get_ms) / median(brute_ms));
  return 0;
}

// Vector collections through the database C interface beside the HnswIndex
// they are built on, in one run, on the same Gaussian-mixture vectors
// (default 100,000 x 128, cosine) and the collection index's own parameters
// (collection_index_config):
//  - build: one lirndb_collection_insert_batch of every vector (records
//    committed, then the index filled), against one
//    HnswIndex::insert_batch_contiguous of the same rows;
//  - search: lirndb_collection_search with k 10 (every hit's metadata
//    record read back, texts released), against HnswIndex::search, queries
//    per second on one thread, slices of 50 queries run by both in turn;
//  - rebuild: lirndb_close and lirndb_open, then the first search, which
//    refills the index from the stored vectors, against the direct build;
//    also given per 100,000 vectors (its time scaled by 100,000 / vectors),
//    the figure the README's list of what LirnDB does not do quotes.
// Insert rates (vectors per second of the build) are printed beside it.
// Recall@10 of both against an exact f64 ranking of the first queries is
// printed too, so the two search rates are at comparable quality. Each
// figure is the median of 3 rounds; every round builds all three afresh.
//
// Usage: bench_collection_bench [dir] [vectors] [queries] [search passes]
// Run pinned (taskset -c 0): the builds then run on one thread as well.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-storage/src/ffi/collection_registry.h"
#include "lirndb.h"
#include "tests/index/support/gaussian_mixture.h"

namespace {

using lirndb_index::DistanceMetric;
using lirndb_index::HnswIndex;
using lirndb_index::VectorId;
using Clock = std::chrono::steady_clock;

constexpr size_t kDim = 128;
constexpr uint64_t kK = 10;
constexpr size_t kRecallQueries = 100;
constexpr size_t kSliceQueries = 50;
constexpr const char* kNs = "bench";
constexpr const char* kName = "docs";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "collection_bench: %s\n", what);
  std::exit(1);
}

struct Data {
  size_t n = 0, nq = 0;
  std::vector<float> all;  // n document rows, then nq query rows
  std::vector<std::string> ids, metadata;
  std::vector<const char*> id_ptrs, metadata_ptrs;
  std::vector<VectorId> index_ids;      // document i is index id i
  std::vector<std::set<size_t>> truth;  // exact top k of the recall queries
  std::span<const float> docs() const { return {all.data(), n * kDim}; }
  const float* query(size_t i) const { return all.data() + (n + i) * kDim; }
};

// The exact top k of each recall query by cosine, in f64.
void fill_truth(Data& d) {
  std::vector<double> norm(d.n + d.nq);
  for (size_t i = 0; i < d.n + d.nq; ++i) {
    double s = 0;
    for (size_t j = 0; j < kDim; ++j) s += double{d.all[i * kDim + j]} * d.all[i * kDim + j];
    norm[i] = std::sqrt(s);
  }
  const size_t nr = std::min(kRecallQueries, d.nq);
  d.truth.assign(nr, {});
  std::vector<std::pair<double, size_t>> sims(d.n);
  for (size_t q = 0; q < nr; ++q) {
    const float* qv = d.query(q);
    for (size_t i = 0; i < d.n; ++i) {
      double dot = 0;
      for (size_t j = 0; j < kDim; ++j) dot += double{qv[j]} * d.all[i * kDim + j];
      sims[i] = {-dot / (norm[i] * norm[d.n + q]), i};
    }
    std::partial_sort(sims.begin(), sims.begin() + kK, sims.end());
    for (size_t r = 0; r < kK; ++r) d.truth[q].insert(sims[r].second);
  }
}

Data make_data(size_t n, size_t nq) {
  Data d;
  d.n = n;
  d.nq = nq;
  d.all = lirndb_index::testing::gaussian_mixture(n + nq, kDim, 100, 11, 0.25f);
  d.ids.reserve(n);
  d.metadata.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    d.ids.push_back("doc-" + std::to_string(i));
    d.metadata.push_back("{\"n\":" + std::to_string(i) + ",\"tag\":\"bench\"}");
    d.index_ids.push_back(i);
  }
  for (size_t i = 0; i < n; ++i) {
    d.id_ptrs.push_back(d.ids[i].c_str());
    d.metadata_ptrs.push_back(d.metadata[i].c_str());
  }
  fill_truth(d);
  return d;
}

std::unique_ptr<HnswIndex> build_direct(const Data& d, double* seconds) {
  const auto t0 = Clock::now();
  auto index = std::make_unique<HnswIndex>(
      kDim, lirndb_storage::ffi::collection_index_config(DistanceMetric::Cosine));
  auto r = index->insert_batch_contiguous(d.index_ids, d.docs(), kDim);
  *seconds = seconds_since(t0);
  if (!r.ok() || *r != d.n) die("direct build failed");
  return index;
}

DatabaseHandle* build_collection(const Data& d, const std::filesystem::path& dir, double* seconds) {
  std::filesystem::remove_all(dir);
  DatabaseHandle* db = lirndb_open(dir.c_str());
  if (db == nullptr) die("lirndb_open failed");
  if (lirndb_collection_create(db, kNs, kName, kDim, 0) != 0) die("collection_create failed");
  const auto t0 = Clock::now();
  const int32_t stored = lirndb_collection_insert_batch(
      db, kNs, kName, d.id_ptrs.data(), d.all.data(), kDim, d.metadata_ptrs.data(), d.n);
  *seconds = seconds_since(t0);
  if (stored != static_cast<int32_t>(d.n)) die("collection_insert_batch stored too few");
  return db;
}

// One lirndb_collection_search; the hits' document numbers go to *hits
// when it is not null.
void search_c(DatabaseHandle* db, const float* q, std::vector<size_t>* hits) {
  SearchResult out[kK];
  const int32_t n = lirndb_collection_search(db, kNs, kName, q, kDim, kK, out);
  if (n < 0) die("collection_search failed");
  if (hits != nullptr) {
    for (int32_t i = 0; i < n; ++i) {
      if (out[i].id != nullptr && std::strncmp(out[i].id, "doc-", 4) == 0) {
        hits->push_back(std::strtoull(out[i].id + 4, nullptr, 10));
      }
    }
  }
  lirndb_search_result_free(out, static_cast<size_t>(n));
}

// Seconds taken by queries [from, to).
template <class F>
double slice_seconds(const Data& d, size_t from, size_t to, F search_one) {
  const auto t0 = Clock::now();
  for (size_t q = from; q < to; ++q) search_one(d.query(q));
  return seconds_since(t0);
}

double recall_direct(const HnswIndex& index, const Data& d) {
  size_t hit = 0;
  for (size_t q = 0; q < d.truth.size(); ++q) {
    auto hits = index.search(std::span<const float>(d.query(q), kDim), kK);
    if (!hits.ok()) die("direct search failed");
    for (const auto& h : *hits) hit += d.truth[q].count(static_cast<size_t>(h.id));
  }
  return static_cast<double>(hit) / static_cast<double>(d.truth.size() * kK);
}

double recall_c(DatabaseHandle* db, const Data& d) {
  size_t hit = 0;
  for (size_t q = 0; q < d.truth.size(); ++q) {
    std::vector<size_t> hits;
    search_c(db, d.query(q), &hits);
    for (size_t h : hits) hit += d.truth[q].count(h);
  }
  return static_cast<double>(hit) / static_cast<double>(d.truth.size() * kK);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = lirndb_bench::bench_root_dir(argc, argv);
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  const int passes = argc > 4 ? std::atoi(argv[4]) : 3;
  if (n == 0 || nq == 0 || passes <= 0) die("vectors, queries and passes must be above 0");
  const lirndb_index::HnswConfig cfg =
      lirndb_storage::ffi::collection_index_config(DistanceMetric::Cosine);
  std::printf(
      "collections: %zu x %zu Gaussian mixture, cosine, M %llu, M0 %llu, ef_construction %llu, "
      "ef_search %llu, k %llu, %zu queries\n",
      n, kDim, static_cast<unsigned long long>(cfg.max_connections),
      static_cast<unsigned long long>(cfg.max_connections_layer0),
      static_cast<unsigned long long>(cfg.ef_construction),
      static_cast<unsigned long long>(cfg.ef_search), static_cast<unsigned long long>(kK), nq);
  std::printf("directory %s; load average at start %s\n", root.c_str(), loadavg().c_str());
  std::fflush(stdout);

  const Data d = make_data(n, nq);
  std::vector<double> build_direct_s, build_c_s, qps_direct, qps_c, open_s, rebuild_s;
  std::vector<double> recall_d, recall_cs, slice_ratio;
  for (int round = 0; round < 3; ++round) {
    // The two builds swap places every round, so drift in the machine's
    // load does not always fall on the same one.
    double t_direct = 0, t_c = 0;
    std::unique_ptr<HnswIndex> index;
    DatabaseHandle* db = nullptr;
    if (round % 2 == 0) {
      index = build_direct(d, &t_direct);
      db = build_collection(d, root / "db", &t_c);
    } else {
      db = build_collection(d, root / "db", &t_c);
      index = build_direct(d, &t_direct);
    }
    build_direct_s.push_back(t_direct);
    build_c_s.push_back(t_c);

    // Slices of kSliceQueries queries, each run by both back to back (which
    // one goes first alternates), so drift in the machine's load falls on
    // both alike. A round's rate: its queries over its summed seconds.
    double sec_direct = 0, sec_c = 0;
    std::vector<double> slice_ratios;
    for (int p = 0; p < passes; ++p) {
      for (size_t from = 0, s = 0; from < d.nq; from += kSliceQueries, ++s) {
        const size_t to = std::min(d.nq, from + kSliceQueries);
        auto direct = [&] {
          return slice_seconds(d, from, to, [&](const float* q) {
            if (!index->search(std::span<const float>(q, kDim), kK).ok()) die("search failed");
          });
        };
        auto via_c = [&] {
          return slice_seconds(d, from, to, [&](const float* q) { search_c(db, q, nullptr); });
        };
        double a = 0, b = 0;
        if ((static_cast<size_t>(p) + s) % 2 == 0) {
          a = direct();
          b = via_c();
        } else {
          b = via_c();
          a = direct();
        }
        sec_direct += a;
        sec_c += b;
        slice_ratios.push_back(a / b);
      }
    }
    const double searched = static_cast<double>(d.nq) * passes;
    qps_direct.push_back(searched / sec_direct);
    qps_c.push_back(searched / sec_c);
    slice_ratio.push_back(median(slice_ratios));
    recall_d.push_back(recall_direct(*index, d));
    recall_cs.push_back(recall_c(db, d));
    index.reset();

    lirndb_close(db);
    auto t0 = Clock::now();
    db = lirndb_open((root / "db").c_str());
    open_s.push_back(seconds_since(t0));
    if (db == nullptr) die("reopen failed");
    t0 = Clock::now();
    search_c(db, d.query(0), nullptr);
    rebuild_s.push_back(seconds_since(t0));
    if (lirndb_collection_count(db, kNs, kName) != static_cast<int64_t>(n))
      die("count after reopen");
    lirndb_close(db);
    std::printf(
        "round %d: build direct %.2f s, insert_batch %.2f s | search direct %.0f q/s, C %.0f q/s "
        "| reopen %.3f s, first search (rebuild) %.2f s | ratios %.2f %.2f %.2f\n",
        round + 1, t_direct, t_c, qps_direct.back(), qps_c.back(), open_s.back(), rebuild_s.back(),
        t_direct / t_c, qps_c.back() / qps_direct.back(), rebuild_s.back() / t_direct);
    std::fflush(stdout);
  }

  // Each ratio is the median of the rounds' own ratios (both sides of a
  // ratio ran in the same round), not the ratio of the medians.
  std::vector<double> build_ratio, search_ratio, rebuild_ratio;
  for (size_t r = 0; r < build_c_s.size(); ++r) {
    build_ratio.push_back(build_direct_s[r] / build_c_s[r]);
    search_ratio.push_back(qps_c[r] / qps_direct[r]);
    rebuild_ratio.push_back(rebuild_s[r] / build_direct_s[r]);
  }
  const double bd = median(build_direct_s), bc = median(build_c_s);
  const double sd = median(qps_direct), sc = median(qps_c);
  const double rb = median(rebuild_s);
  std::printf("\nmedian of 3 rounds (ratios: median of the rounds' ratios)\n");
  std::printf("%-44s %12s %12s %8s %s\n", "", "C interface", "HnswIndex", "ratio", "goal");
  std::printf("%-44s %10.2f s %10.2f s %8.2f  >= 0.80 (direct/C time)\n",
              "build: insert_batch of all vectors", bc, bd, median(build_ratio));
  std::printf("%-44s %6.0f vec/s %6.0f vec/s\n", "insert rate", static_cast<double>(n) / bc,
              static_cast<double>(n) / bd);
  std::printf("%-44s %8.0f q/s %8.0f q/s %8.2f  >= 0.80\n", "search k 10, 1 thread", sc, sd,
              median(search_ratio));
  std::printf("%-44s %34.2f  (median over 50-query slices)\n", "search: direct/C time per slice",
              median(slice_ratio));
  std::printf("%-44s %10.4f   %10.4f\n", "recall@10 (exact f64 cosine)", median(recall_cs),
              median(recall_d));
  std::printf("%-44s %10.2f s %10.2f s %8.2f  <= 1.50 (rebuild/build time)\n",
              "rebuild: first search after reopen", rb, bd, median(rebuild_ratio));
  std::printf("%-44s %10.2f s\n", "first search after reopen, per 100,000 vectors",
              rb * 100000.0 / static_cast<double>(n));
  std::printf("%-44s %10.3f s\n", "reopen (lirndb_open, not in the rebuild)", median(open_s));
  std::printf("load average at end %s\n", loadavg().c_str());
  std::filesystem::remove_all(root);
  return 0;
}

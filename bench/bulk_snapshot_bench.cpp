// The snapshot rows of `lirndb-bulk build-index` beside its hnswlib peer
// (bench_hnswlib_build_peer), on the files both wrote from the same .npy:
// load time of each file (our snapshot through load_index, hnswlib's through
// its loading constructor), rounds interleaved, median of LIRNDB_BENCH_REPEAT
// (default 3), and recall@10 of each loaded index at ef 128 and 500 against
// an exact cosine scan, on LIRNDB_BENCH_Q (default 1000) uniform queries of
// the data's range drawn from a fixed seed.
//
// Usage: bench_bulk_snapshot_bench DATA.npy OURS.idx PEER.hnswlib
#include <hnswlib/hnswlib.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "lirndb-tools/src/io/vector_reader.h"

namespace {

constexpr size_t kK = 10;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void normalize(float* v, size_t dim) {
  double s = 0;
  for (size_t j = 0; j < dim; ++j) s += double{v[j]} * v[j];
  const float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 1.0f;
  for (size_t j = 0; j < dim; ++j) v[j] *= inv;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA.npy OURS.idx PEER.hnswlib\n", argv[0]);
    return 2;
  }
  const char* rep_env = std::getenv("LIRNDB_BENCH_REPEAT");
  const char* q_env = std::getenv("LIRNDB_BENCH_Q");
  const int repeat = rep_env ? std::atoi(rep_env) : 3;
  const size_t nq = q_env ? std::strtoull(q_env, nullptr, 10) : 1000;

  auto reader = lirndb_tools::open_vectors(argv[1], std::nullopt, std::nullopt);
  if (!reader.ok()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const size_t n = reader->num_vectors(), dim = reader->dimension();
  std::vector<float> base(reader->as_slice().begin(), reader->as_slice().end());
  tbb::parallel_for(size_t{0}, n, [&](size_t i) { normalize(base.data() + i * dim, dim); });
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> queries(nq * dim);
  for (float& x : queries) x = u(rng);
  for (size_t q = 0; q < nq; ++q) normalize(queries.data() + q * dim, dim);

  // Exact top-10 by cosine similarity (dot of unit vectors).
  std::vector<std::set<size_t>> truth(nq);
  tbb::parallel_for(size_t{0}, nq, [&](size_t q) {
    const float* qv = queries.data() + q * dim;
    std::vector<std::pair<float, size_t>> best;
    for (size_t i = 0; i < n; ++i) {
      const float* v = base.data() + i * dim;
      float dot = 0;
      for (size_t j = 0; j < dim; ++j) dot += qv[j] * v[j];
      if (best.size() < kK || dot > best.front().first) {
        if (best.size() == kK) {
          std::pop_heap(best.begin(), best.end(), std::greater<>());
          best.pop_back();
        }
        best.emplace_back(dot, i);
        std::push_heap(best.begin(), best.end(), std::greater<>());
      }
    }
    for (const auto& [d, i] : best) truth[q].insert(i);
  });
  base = {};

  hnswlib::InnerProductSpace space(dim);
  std::vector<double> ours_load, peer_load;
  std::shared_ptr<lirndb_index::HnswIndex> ours;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> peer;
  for (int r = 0; r < repeat; ++r) {
    ours.reset();
    auto t0 = std::chrono::steady_clock::now();
    auto loaded = lirndb_tools::load_index(argv[2]);
    ours_load.push_back(since(t0));
    if (loaded.index() != 0) {
      std::fprintf(stderr, "%s\n", std::get<1>(loaded).c_str());
      return 1;
    }
    ours = std::get<0>(std::move(loaded));
    peer.reset();
    t0 = std::chrono::steady_clock::now();
    peer = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, argv[3]);
    peer_load.push_back(since(t0));
    std::printf("  round %d: load lirndb %.2fs, hnswlib %.2fs\n", r + 1, ours_load.back(),
                peer_load.back());
  }
  const double lo = median(ours_load), lp = median(peer_load);
  std::printf("load: lirndb %.2fs  hnswlib %.2fs  ratio %.2f\n", lo, lp, lo / lp);

  for (size_t ef : {size_t{128}, size_t{500}}) {
    ours->set_ef_search(ef);
    peer->setEf(ef);
    size_t hit_ours = 0, hit_peer = 0;
    for (size_t q = 0; q < nq; ++q) {
      const float* qv = queries.data() + q * dim;
      auto hits = ours->search(std::vector<float>(qv, qv + dim), kK);
      if (hits.ok())
        for (const auto& h : *hits) hit_ours += truth[q].count(static_cast<size_t>(h.id));
      auto res = peer->searchKnn(qv, kK);
      for (; !res.empty(); res.pop()) hit_peer += truth[q].count(res.top().second);
    }
    const double ro = double(hit_ours) / double(nq * kK), rp = double(hit_peer) / double(nq * kK);
    std::printf("recall@10 ef %zu: lirndb %.4f  hnswlib %.4f  diff %+.4f\n", ef, ro, rp, ro - rp);
  }
  return 0;
}

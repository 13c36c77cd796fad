// The snapshot rows of `lirndb-bulk build-index` beside its hnswlib peer
// (bench_hnswlib_build_peer), on the files both wrote from the same .npy:
// load and save time of each (ours loaded both through the whole record, as
// read_snapshot_file/index_from_snapshot do it, and streamed, as load_index
// does it, and saved by save_index; hnswlib's through its loading
// constructor and saveIndex), rounds interleaved, medians of
// LIRNDB_BENCH_REPEAT (default 3) with the ratios to hnswlib; then recall@10
// of each loaded index at ef 128 and 500 against an exact cosine scan, on
// the rows of the .npy file named by LIRNDB_BENCH_QUERIES (held-out queries
// of the data's distribution) or else on LIRNDB_BENCH_Q (default 1000)
// uniform queries of the data's range drawn from a fixed seed.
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
  const size_t nq_uniform = q_env ? std::strtoull(q_env, nullptr, 10) : 1000;

  auto reader = lirndb_tools::open_vectors(argv[1], std::nullopt, std::nullopt);
  if (!reader.ok()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const size_t n = reader->num_vectors(), dim = reader->dimension();
  std::vector<float> base(reader->as_slice().begin(), reader->as_slice().end());
  tbb::parallel_for(size_t{0}, n, [&](size_t i) { normalize(base.data() + i * dim, dim); });
  std::vector<float> queries;
  if (const char* qfile = std::getenv("LIRNDB_BENCH_QUERIES")) {
    auto qr = lirndb_tools::open_vectors(qfile, std::nullopt, std::nullopt);
    if (!qr.ok() || qr->dimension() != dim) {
      std::fprintf(stderr, "cannot read queries of dimension %zu from %s\n", dim, qfile);
      return 1;
    }
    queries.assign(qr->as_slice().begin(), qr->as_slice().end());
  } else {
    std::mt19937_64 rng(20261215);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    queries.resize(nq_uniform * dim);
    for (float& x : queries) x = u(rng);
  }
  const size_t nq = queries.size() / dim;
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
  // Per round: our file loaded the whole-record way (read_snapshot_file,
  // then index_from_snapshot) and streamed (load_index), hnswlib's loaded;
  // then each saved again.
  std::vector<double> whole_load, ours_load, peer_load, ours_save, peer_save;
  std::shared_ptr<lirndb_index::HnswIndex> ours;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> peer;
  const std::string ours_out = std::string(argv[2]) + ".again",
                    peer_out = std::string(argv[3]) + ".again";
  for (int r = 0; r < repeat; ++r) {
    ours.reset();
    auto t0 = std::chrono::steady_clock::now();
    {
      auto read = lirndb_tools::read_snapshot_file(argv[2]);
      if (read.index() != 0) {
        std::fprintf(stderr, "%s\n", std::get<1>(read).c_str());
        return 1;
      }
      auto built = lirndb_tools::index_from_snapshot(std::get<0>(std::move(read)));
      if (built.index() != 0) {
        std::fprintf(stderr, "%s\n", std::get<1>(built).c_str());
        return 1;
      }
      whole_load.push_back(since(t0));
    }
    t0 = std::chrono::steady_clock::now();
    auto loaded = lirndb_tools::load_index(argv[2]);
    ours_load.push_back(since(t0));
    if (loaded.index() != 0) {
      std::fprintf(stderr, "%s\n", std::get<1>(loaded).c_str());
      return 1;
    }
    ours = std::get<0>(std::move(loaded));
    t0 = std::chrono::steady_clock::now();
    if (auto err = lirndb_tools::save_index(*ours, ours_out)) {
      std::fprintf(stderr, "%s\n", err->c_str());
      return 1;
    }
    ours_save.push_back(since(t0));
    peer.reset();
    t0 = std::chrono::steady_clock::now();
    peer = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, argv[3]);
    peer_load.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    peer->saveIndex(peer_out);
    peer_save.push_back(since(t0));
    std::printf(
        "  round %d: load whole-record %.2fs, streamed %.2fs, hnswlib %.2fs; save "
        "streamed %.2fs, hnswlib %.2fs\n",
        r + 1, whole_load.back(), ours_load.back(), peer_load.back(), ours_save.back(),
        peer_save.back());
  }
  std::remove(ours_out.c_str());
  std::remove(peer_out.c_str());
  const double p_load = median(peer_load), p_save = median(peer_save);
  std::printf("load: whole-record %.2fs (%.2fx)  streamed %.2fs (%.2fx)  hnswlib %.2fs\n",
              median(whole_load), median(whole_load) / p_load, median(ours_load),
              median(ours_load) / p_load, p_load);
  std::printf("save: streamed %.2fs (%.2fx)  hnswlib %.2fs\n", median(ours_save),
              median(ours_save) / p_save, p_save);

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

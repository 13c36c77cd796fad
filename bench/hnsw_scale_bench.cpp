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
// distribution as the rows, exact top-10 ground truth from a cosine scan, on
// one of the data sets of hnsw_scale_support.h.
//
// Each round builds the graphs in turn (wall time of the build call alone),
// then for every ef of a ladder runs three passes of all queries on each of
// them, interleaved (one search thread, its CPU time): recall@10 and the
// median pass's QPS. QPS at matched recall 0.90 and 0.95 is interpolated
// linearly in recall between the two ladder points around the target.
// Ratios are taken within a round; medians [min-max] over the rounds at the
// end. How the graphs join the clusters, where descents go astray and which
// rows the searches miss is the study's (hnsw_graph_study.cpp).
//
// The switches are listed in kUsage (run with --help).
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/hnsw_scale_support.h"
#include "bench/vector_bench.h"
#include "lirndb-core/posix_file.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/snapshot_builder.h"

namespace {

using namespace lirndb_bench::scale;
using lirndb_bench::env_size;

const std::string kUsage = std::string(R"(usage: bench_hnsw_scale_bench [--help]
Our bulk builds ("whole", "batched", "saved") against hnswlib's parallel
addPoint, then recall@10 and QPS over an ef ladder; pin the run (taskset -c)
to as many cores as build threads. Environment:
)") + kDataAndGraphSwitches +
                           R"(  LIRNDB_BENCH_ROUNDS    rounds (default 3)
  LIRNDB_BENCH_LOCK      a file: each round holds an exclusive flock on it, so
                         a series shares the bench lock between its rounds
  LIRNDB_BENCH_EFS       the ef ladder, a comma-separated ascending list
                         (default 16,24,32,48,64,96,128,192,256,384,500)
  LIRNDB_BENCH_COUNT     non-zero: distance computations per query of each
                         graph at every ef of the ladder, and at matched
                         recall with the time each one took
  LIRNDB_BENCH_RENUMBER  non-zero: each of our graphs searched against a copy
                         numbered in breadth-first order
  LIRNDB_BENCH_PROFILE_EF       an ef: after the last round, searches only at
                                that ef, for a profiler attached then
  LIRNDB_BENCH_PROFILE_SECONDS  how long those searches run (default 30)
The graph study (bench_hnsw_graph_study) reads the same data and graphs.
)";

const std::vector<size_t> kLadder = ladder_from_env();

struct Stat {
  double median, min, max;
};
Stat stat_of(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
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

}  // namespace

int main(int argc, char** argv) {
  if (const int status = usage_status(argc, argv, kUsage); status >= 0) return status;
  const auto [n, nq, threads, batch] = sizes_from_env();
  const size_t rounds = std::max<size_t>(1, env_size("LIRNDB_BENCH_ROUNDS", 3));
  const std::array<bool, 4> want = wanted_paths();
  const auto& names = kPathNames;

  std::printf(
      "scale: %zu x %zu cosine Gaussian mixture, %zu held-out queries, M %zu, ef_construction %zu, "
      "%zu build threads, 1 search thread, batches of %zu, %zu rounds\n",
      n, kDim, nq, kM, kEfConstruction, threads, batch, rounds);
  std::fflush(stdout);
  const Data d = load_data(n, nq, threads);
  const char* graphs_env = std::getenv("LIRNDB_BENCH_GRAPHS");
  const GraphSource source{d, our_config(), threads, batch, graphs_env ? graphs_env : ""};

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
    Graphs graphs;
    const bool made = make_graphs(want, source, graphs, [&](size_t p, const Made& m) {
      double s = m.build;
      if (p == 2) {
        std::printf("round %zu saved: save %.2f s, load %.2f s\n", round + 1, m.save, m.load);
        s = build[1].back();
      }
      build[p].push_back(s);
      std::printf("round %zu build %s: %.2f s\n", round + 1, names[p], s);
      std::fflush(stdout);
    });
    if (!made) return 1;
    auto& ours = graphs.ours;
    Peer& peer = graphs.peer;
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

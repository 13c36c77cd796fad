// Locality ordering on n x 128 random vectors (LIRNDB_BENCH_ORDER_N, default
// 1000000): one timed run of each method as build-index runs it (k-means
// with k = floor(sqrt(n)), blocks of 1024), plus the reordering copy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "lirndb-tools/src/ordering.h"

namespace {

using lirndb_tools::OrderingStrategy;

constexpr size_t kDim = 128;

// The vectors are built on the first call and then shared, so every method orders the same input,
// and the fixed seed repeats it from run to run. They lie row after row in one flat array: the
// default 1,000,000 rows of 128 floats take 512 MB.
const std::vector<float>& data() {
  static const std::vector<float> v = [] {
    const char* env = std::getenv("LIRNDB_BENCH_ORDER_N");
    const size_t n = env ? std::strtoull(env, nullptr, 10) : 1000000;
    std::vector<float> out(n * kDim);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& x : out) x = u(rng);
    return out;
  }();
  return v;
}

void run(benchmark::State& state, OrderingStrategy s) {
  const auto& v = data();
  const size_t n = v.size() / kDim;
  // The k-means benchmark is registered with a parameter of 0 because n is known only once the
  // data exists. The cast drops the fraction: 1,000,000 vectors give k = 1000, and 2,000 give 44.
  if (s.kind == OrderingStrategy::Kind::CoarseKMeans)
    s.param = static_cast<size_t>(std::sqrt(static_cast<double>(n)));
  for (auto _ : state) {
    auto perm = lirndb_tools::compute_ordering(s, v, kDim);
    benchmark::DoNotOptimize(perm.data());
  }
  state.SetLabel(s.debug_string() + " n=" + std::to_string(n));
}

void BM_ApplyPermutation(benchmark::State& state) {
  const auto& v = data();
  const size_t n = v.size() / kDim;
  std::vector<lirndb_tools::u128> ids(n);
  std::iota(ids.begin(), ids.end(), lirndb_tools::u128{0});
  // The permutation is computed once, ahead of the loop, so the timing covers the copy of vectors
  // and ids and not the shuffle itself.
  const auto perm = lirndb_tools::block_shuffle_order(n, 1024);
  for (auto _ : state) {
    auto p = lirndb_tools::apply_permutation(v, kDim, ids, perm);
    benchmark::DoNotOptimize(p.vectors.data());
  }
}

}  // namespace

BENCHMARK_CAPTURE(run, random_projection, OrderingStrategy::RandomProjection())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run, coarse_kmeans, OrderingStrategy::CoarseKMeans(0))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run, block_shuffle, OrderingStrategy::BlockShuffle(1024))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ApplyPermutation)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();

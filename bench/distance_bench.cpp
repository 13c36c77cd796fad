// Nanoseconds per distance for every instruction-set level and storage
// precision at the common embedding widths, next to the memory-bandwidth
// bound: the time to stream one stored vector from DRAM at the measured read
// bandwidth.
//
//   hot/...      both operands stay in L1 (compute bound)
//   stream/...   a fixed query against stored vectors streamed from a buffer
//                far larger than the caches (what a scan of an index costs)
//   bandwidth    sequential read bandwidth; the bound for width d and element
//                size s is d * s / bandwidth, printed as counter "bound_ns"
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lirndb-index/src/simd_distance.h"
#include "lirndb-index/src/vector_quantized.h"

namespace lirndb_index {
namespace {

// Widths, levels, precisions and metrics are crossed in main, so one more entry in an array adds a
// whole block of rows. A new enum value also needs its case in the name helpers and in
// ElementBytes.
constexpr size_t kWidths[] = {128, 768, 1536};
constexpr SimdCapability kLevels[] = {SimdCapability::Scalar, SimdCapability::Sse41,
                                      SimdCapability::Avx2, SimdCapability::Avx512};
constexpr Precision kPrecisions[] = {Precision::F32, Precision::F16, Precision::BF16};
constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                       DistanceMetric::DotProduct};
constexpr size_t kStreamBytes = size_t{256} << 20;  // well beyond the last-level cache

const char* LevelName(SimdCapability l) {
  switch (l) {
    case SimdCapability::Scalar:
      return "scalar";
    case SimdCapability::Sse41:
      return "sse41";
    case SimdCapability::Avx2:
      return "avx2";
    case SimdCapability::Avx512:
      return "avx512";
  }
  return "?";
}
// Falls through to "bf16" for whatever is neither F32 nor F16, so a further precision would be
// mislabelled until it is named here.
const char* PrecisionName(Precision p) {
  return p == Precision::F32 ? "f32" : p == Precision::F16 ? "f16" : "bf16";
}
const char* MetricName(DistanceMetric m) {
  return m == DistanceMetric::Cosine ? "cosine" : m == DistanceMetric::Euclidean ? "l2" : "dot";
}
// Bytes per stored element, which sets both the number of vectors in BM_Stream and its bound. Both
// 16-bit formats take the 2-byte branch.
size_t ElementBytes(Precision p) {
  return p == Precision::F32 ? 4 : 2;
}

// A fixed seed gives the same values on each run. Callers pass different seeds so that the two
// operands of a distance are not the same vector.
std::vector<float> RandomVector(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Measured once: sequential read bandwidth in bytes per nanosecond.
double g_bytes_per_ns = 0.0;

// XORs four 32-byte loads per step into one accumulator and returns its low 64 bits, so the caller
// gets a value that depends on the reads. A tail shorter than 128 bytes is left unread;
// kStreamBytes is a multiple of 128, so here nothing is left over. The target attribute enables
// AVX2 for this function alone, and the CPU must support it.
__attribute__((target("avx2"))) uint64_t ReadAll(const uint8_t* p, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  for (size_t i = 0; i + 128 <= n; i += 128) {
    acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  return static_cast<uint64_t>(_mm256_extract_epi64(acc, 0));
}

void BM_Bandwidth(benchmark::State& state) {
  std::vector<uint8_t> buf(kStreamBytes, 1);
  for (auto _ : state) benchmark::DoNotOptimize(ReadAll(buf.data(), buf.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_Hot(benchmark::State& state, SimdCapability level, Precision p, DistanceMetric m,
            size_t d) {
  // A level the machine cannot run becomes an error row, and returning here keeps the loop from
  // timing some other level under this row's name.
  if (!force_simd_capability_for_testing(level)) {
    state.SkipWithError("level not supported");
    return;
  }
  const QuantizedVector a = QuantizedVector::from_f32(RandomVector(d, 1), p);
  const QuantizedVector b = QuantizedVector::from_f32(RandomVector(d, 2), p);
  for (auto _ : state) benchmark::DoNotOptimize(index_distance(m, a, b));
  reset_simd_capability_for_testing();
}

void BM_Stream(benchmark::State& state, SimdCapability level, Precision p, DistanceMetric m,
               size_t d) {
  if (!force_simd_capability_for_testing(level)) {
    state.SkipWithError("level not supported");
    return;
  }
  // For example, 128 f32 elements take 512 bytes, giving 524,288 vectors; 1536 elements of 16 bits
  // take 3072 bytes, giving 87,381 after rounding down.
  const size_t count = kStreamBytes / (d * ElementBytes(p));
  std::vector<QuantizedVector> stored;
  stored.reserve(count);
  std::vector<float> base = RandomVector(d, 3);
  for (size_t i = 0; i < count; ++i) {
    // Nudging one coordinate per vector avoids drawing d new random numbers for each of them. This
    // setup runs before the timed loop, so it is not part of the result.
    base[i % d] += 0.001f;
    stored.push_back(QuantizedVector::from_f32(base, p));
  }
  // The query stays F32 whatever p is, so the 16-bit rows time a mixed-precision distance, unlike
  // BM_Hot, where both operands have precision p.
  const QuantizedVector q = QuantizedVector::from_f32(RandomVector(d, 4), Precision::F32);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index_distance(m, q, stored[i]));
    // Wrapping only after the last vector means a vector is read again only once the whole set has
    // gone by, by which time the caches have moved on.
    if (++i == count) i = 0;
  }
  reset_simd_capability_for_testing();
  // Needs main to have stored the bandwidth first. At 10 bytes per ns, a 512-byte vector has a
  // bound of 51.2 ns.
  if (g_bytes_per_ns > 0) {
    state.counters["bound_ns"] = static_cast<double>(d * ElementBytes(p)) / g_bytes_per_ns;
  }
}

double MeasureBandwidth() {
  std::vector<uint8_t> buf(kStreamBytes, 1);
  ReadAll(buf.data(), buf.size());  // fault the pages in
  double best = 0;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ReadAll(buf.data(), buf.size()));
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    // Keeps the fastest of five passes, since interruptions can only slow a pass down. Bytes per
    // nanosecond equal GB/s, so main prints the figure without converting it.
    best = std::max(best, static_cast<double>(buf.size()) / ns);
  }
  return best;
}

}  // namespace
}  // namespace lirndb_index

int main(int argc, char** argv) {
  using namespace lirndb_index;
  // Must come before the benchmarks run, because BM_Stream reads this global for its bound.
  g_bytes_per_ns = MeasureBandwidth();
  std::printf("sequential read bandwidth: %.2f GB/s; bound per stored vector:", g_bytes_per_ns);
  for (size_t d : kWidths) {
    std::printf(" d=%zu f32 %.1f ns, 16-bit %.1f ns;", d, 4.0 * d / g_bytes_per_ns,
                2.0 * d / g_bytes_per_ns);
  }
  std::printf("\n");
  benchmark::RegisterBenchmark("bandwidth", BM_Bandwidth)->Unit(benchmark::kMillisecond);
  for (SimdCapability level : kLevels) {
    for (Precision p : kPrecisions) {
      for (DistanceMetric m : kMetrics) {
        for (size_t d : kWidths) {
          // Builds names such as "hot/avx2/bf16/l2/768", which a benchmark filter on the command
          // line can select by part.
          const std::string suffix = std::string(LevelName(level)) + "/" + PrecisionName(p) + "/" +
                                     MetricName(m) + "/" + std::to_string(d);
          benchmark::RegisterBenchmark(("hot/" + suffix).c_str(), BM_Hot, level, p, m, d);
          // Streaming is registered for one metric, which gives 36 stream rows beside 108 hot
          // ones. Each stream run fills 256 MiB before it starts timing, so more metrics would
          // lengthen the program noticeably.
          if (m == DistanceMetric::Euclidean) {
            benchmark::RegisterBenchmark(("stream/" + suffix).c_str(), BM_Stream, level, p, m, d);
          }
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

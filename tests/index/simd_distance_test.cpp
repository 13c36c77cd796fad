/*
 * Checks the SIMD distance kernels and the index distance dispatch in two ways: within a rounding
 * bound of double-precision references, and bit for bit against scalar loops that replay each
 * kernel's order of additions. ForcedLevel pins the processor level for a scope, so one run covers
 * the levels the machine supports. The level is shared process state, so dispatched calls that
 * depend on it must stay inside that scope. Random inputs come from fixed seeds, which makes a
 * failure repeatable. The later tests build on the earlier ones: once the kernels are pinned down,
 * the stored forms, fixed-width functions and resolved function pointers are compared with them.
 */
#include "lirndb-index/src/simd_distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "lirndb-index/src/vector_quantized.h"

namespace lirndb_index {
namespace {

// Listed in ascending order; the tests also compare levels with < and >=, so they rely on the enum
// values rising the same way.
constexpr SimdCapability kAllLevels[] = {SimdCapability::Scalar, SimdCapability::Sse41,
                                         SimdCapability::Avx2, SimdCapability::Avx512};

// Forces a level for one scope; levels the processor lacks are skipped.
class ForcedLevel {
 public:
  explicit ForcedLevel(SimdCapability level) : ok_(force_simd_capability_for_testing(level)) {}
  // Runs even when forcing was refused, so leaving the scope resets the level on each path,
  // including a continue or a failed ASSERT.
  ~ForcedLevel() { reset_simd_capability_for_testing(); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// The same n and seed give the same values, so tests pick different seeds for the two operands to
// keep them from being equal. Values of both signs make dot products cancel, which is the hard
// case for rounding.
std::vector<float> RandomVector(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// ---- Double-precision references and tolerance -------------------------

struct Reference {
  double value;
  double magnitude;  // sum of |terms|, scales the rounding bound
};

// Widening a[i] first makes the subtraction itself run in double. The terms are squares, so the
// sum of their absolute values is the sum itself and serves as both fields.
Reference RefL2(const float* a, const float* b, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return {s, s};
}

// Terms of opposite sign can cancel, leaving a value near zero while the rounding error still
// follows the size of the terms; m records that size.
Reference RefDot(const float* a, const float* b, size_t n) {
  double s = 0, m = 0;
  for (size_t i = 0; i < n; ++i) {
    s += double(a[i]) * b[i];
    m += std::fabs(double(a[i]) * b[i]);
  }
  return {s, m};
}

void ExpectClose(float got, Reference ref, size_t n) {
  // The bound grows with the number of additions. For n=1000 and magnitude 2000 it is 1e-6 * 1004
  // * 2000, about 2.0. For n=0 or all-zero terms only the 1e-30 floor remains, so the result must
  // in effect be zero.
  const double bound = 1e-6 * double(n + 4) * ref.magnitude + 1e-30;
  EXPECT_NEAR(got, ref.value, bound) << "n=" << n;
}

float LevelL2(SimdCapability level, const float* a, const float* b, size_t n) {
  return DistanceKernel{level}.l2_squared({a, n}, {b, n});
}
float LevelDot(SimdCapability level, const float* a, const float* b, size_t n) {
  return DistanceKernel{level}.dot_product({a, n}, {b, n});
}

TEST(SimdDistance, EveryLevelMatchesDoubleReferenceOnOddLengthsAndUnalignedInputs) {
  // Lengths 0 to 33 cover each possible remainder for 4, 8 and 16 lanes, plus one element past a
  // 32-element block. 1000 and 1001 add many full blocks, with and without an odd last element.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 33; ++n) lengths.push_back(n);
  lengths.push_back(1000);
  lengths.push_back(1001);
  for (SimdCapability level : kAllLevels) {
    ForcedLevel forced(level);
    if (!forced.ok()) continue;
    SCOPED_TRACE(static_cast<int>(level));
    for (size_t n : lengths) {
      // One element of offset makes both operands misaligned for every lane width.
      std::vector<float> ba = RandomVector(n + 1, 7 + n), bb = RandomVector(n + 1, 1000 + n);
      const float* a = ba.data() + 1;
      const float* b = bb.data() + 1;
      ExpectClose(LevelL2(level, a, b, n), RefL2(a, b, n), n);
      ExpectClose(LevelDot(level, a, b, n), RefDot(a, b, n), n);
      // The cached kernel is called while the level is forced, so the shared dispatch is exercised
      // as well as a kernel built directly for the level.
      ExpectClose(CACHED_KERNEL().l2_squared({a, n}, {b, n}), RefL2(a, b, n), n);
      const Reference d = RefDot(a, b, n), aa = RefDot(a, a, n), bbr = RefDot(b, b, n);
      const float cos = DistanceKernel{level}.cosine_distance({a, n}, {b, n});
      // With no elements the reference formula would be 0/0, so the empty case is checked against
      // its fixed result instead.
      if (n == 0) {
        EXPECT_EQ(cos, 1.0f);
      } else {
        EXPECT_NEAR(cos, 1.0 - d.value / std::sqrt(aa.value * bbr.value), 1e-5) << n;
      }
      // Zero vectors: squared distance is |b|^2, dot 0, cosine exactly 1.
      std::vector<float> zero(n + 1, 0.0f);
      ExpectClose(LevelL2(level, zero.data() + 1, b, n), RefDot(b, b, n), n);
      EXPECT_EQ(LevelDot(level, zero.data() + 1, b, n), 0.0f);
      EXPECT_EQ(DistanceKernel{level}.cosine_distance({zero.data() + 1, n}, {b, n}), 1.0f);
      EXPECT_EQ(DistanceKernel{level}.cosine_distance({zero.data() + 1, n}, {zero.data() + 1, n}),
                1.0f);
    }
  }
}

TEST(SimdDistance, ScalarFoldEdgeCases) {
  const DistanceKernel k{SimdCapability::Scalar};
  // Empty slices: the fold starts at -0.0.
  EXPECT_TRUE(std::signbit(k.l2_squared({}, {})));
  // Needed beside the sign check: -0.0 compares equal to 0.0, so this line proves the value is
  // zero and the one above proves its sign. Starting from -0.0 matters because -0.0 + x gives back
  // x for every number, while 0.0 + -0.0 would lose the sign.
  EXPECT_EQ(k.l2_squared({}, {}), 0.0f);
  EXPECT_TRUE(std::signbit(k.dot_product({}, {})));
  EXPECT_EQ(k.cosine_distance({}, {}), 1.0f);
  // Unequal lengths work over the shorter one.
  const std::vector<float> a = {1, 2, 3}, b = {4, 5};
  // Only the first two pairs count: 1*4 + 2*5 = 14, and below (1-4)^2 + (2-5)^2 = 18. The 3 in a
  // is ignored.
  EXPECT_EQ(k.dot_product(a, b), 14.0f);
  EXPECT_EQ(k.l2_squared(a, b), 18.0f);
  // Every level is also safe on unequal lengths (never reads past the shorter).
  for (SimdCapability level : kAllLevels) {
    ForcedLevel forced(level);
    if (!forced.ok()) continue;
    const std::vector<float> big = RandomVector(40, 3), small = RandomVector(17, 4);
    // Levels add in different orders, so the scalar result over the first 17 elements is matched
    // to within a few units in the last place, not exactly. 17 leaves one element after full
    // blocks of 4, 8 or 16.
    EXPECT_FLOAT_EQ(DistanceKernel{level}.dot_product(big, small),
                    k.dot_product({big.data(), 17}, small));
  }
}

TEST(SimdDistance, NanPropagatesAndForcingAboveDetectedIsRefused) {
  std::vector<float> a = RandomVector(40, 1), b = RandomVector(40, 2);
  // Index 37 of 40 falls in a full block for 4 or 8 lanes, but in the leftover elements for 16
  // lanes, where blocks end at 32. One position thus tests both the block loop and the tail.
  a[37] = std::nanf("");
  for (SimdCapability level : kAllLevels) {
    ForcedLevel forced(level);
    if (!forced.ok()) continue;
    EXPECT_TRUE(std::isnan(CACHED_KERNEL().cosine_distance(a, b)));
    EXPECT_TRUE(std::isnan(CACHED_KERNEL().l2_squared(a, b)));
  }
  const SimdCapability detected = detect_simd_capability();
  // Each ForcedLevel above has gone out of scope by now, so this also proves that the reset brings
  // back the detected level.
  EXPECT_EQ(SIMD_CAPABILITY(), detected);
  // Where the top level is detected there is nothing higher to ask for, so the refusal can only be
  // tested on lesser processors. A refused request must also leave the current level as it was.
  if (detected != SimdCapability::Avx512) {
    EXPECT_FALSE(force_simd_capability_for_testing(SimdCapability::Avx512));
    EXPECT_EQ(SIMD_CAPABILITY(), detected);
  }
}

TEST(SimdDistance, StoredFormsEqualTheKernelOverTheirWidenedArraysAtEveryLevel) {
  const Precision forms[] = {Precision::F32, Precision::F16, Precision::BF16};
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 33; ++n) lengths.push_back(n);
  lengths.push_back(1000);
  lengths.push_back(1001);
  for (SimdCapability level : kAllLevels) {
    ForcedLevel forced(level);
    if (!forced.ok()) continue;
    const DistanceKernel k{level};
    for (size_t n : lengths) {
      for (Precision pa : forms) {
        for (Precision pb : forms) {
          const QuantizedVector a = QuantizedVector::from_f32(RandomVector(n, 5 + n), pa);
          const QuantizedVector b = QuantizedVector::from_f32(RandomVector(n, 500 + n), pb);
          // Narrowing to a 16-bit form loses bits, so the expected value starts from what is
          // really stored, not from the random input.
          const std::vector<float> wa = a.to_f32(), wb = b.to_f32();
          SCOPED_TRACE(::testing::Message()
                       << int(level) << " n=" << n << " forms " << int(pa) << "," << int(pb));
          // Comparing bit patterns is stricter than comparing floats: it tells -0.0 from 0.0,
          // which matters at n=0, and lets no rounding difference through.
          EXPECT_EQ(std::bit_cast<uint32_t>(k.l2_squared_stored(a, b)),
                    std::bit_cast<uint32_t>(k.l2_squared(wa, wb)));
          EXPECT_EQ(std::bit_cast<uint32_t>(k.dot_product_stored(a, b)),
                    std::bit_cast<uint32_t>(k.dot_product(wa, wb)));
          EXPECT_EQ(std::bit_cast<uint32_t>(k.cosine_distance_stored(a, b)),
                    std::bit_cast<uint32_t>(k.cosine_distance(wa, wb)));
        }
      }
    }
  }
}

// ---- Bit-exact replays of each level's accumulation order --------------

// Lanes reduced by adding the upper half onto the lower half.
float ReduceLanes(std::vector<float> lanes) {
  // Needs a power-of-two lane count, since an odd size would drop its last lane. Four lanes {1, 2,
  // 3, 4} become {1+3, 2+4} = {4, 6}, then 10. The pairing is part of the result, because float
  // addition is not associative.
  while (lanes.size() > 1) {
    const size_t h = lanes.size() / 2;
    for (size_t i = 0; i < h; ++i) lanes[i] = lanes[i] + lanes[i + h];
    lanes.resize(h);
  }
  return lanes[0];
}

// Adds the elements left after the last full block, one by one, onto the already reduced sum. It
// uses a plain product and add even when the blocks were fused, and returns sum untouched when i
// equals n.
float Tail(float sum, const float* a, const float* b, size_t i, size_t n, bool l2) {
  for (; i < n; ++i) {
    const float t = l2 ? (a[i] - b[i]) * (a[i] - b[i]) : a[i] * b[i];
    sum = sum + t;
  }
  return sum;
}

// One accumulator of `lanes` lanes; fused or product-then-add.
float ReplayOneAcc(const float* a, const float* b, size_t n, size_t lanes, bool fused, bool l2) {
  std::vector<float> acc(lanes, 0.0f);
  size_t i = 0;
  // Only full blocks enter the lanes: n=33 with 16 lanes gives two blocks and leaves one element
  // for Tail. When n is below the lane count the lanes stay zero and Tail does all the work.
  for (; i + lanes <= n; i += lanes) {
    for (size_t j = 0; j < lanes; ++j) {
      // For L2 both factors are the same difference, so one multiply-add serves both metrics.
      const float x = l2 ? a[i + j] - b[i + j] : a[i + j];
      const float y = l2 ? x : b[i + j];
      if (fused) {
        acc[j] = std::fma(x, y, acc[j]);
      } else {
        const float p = x * y;
        acc[j] = acc[j] + p;
      }
    }
  }
  return Tail(ReduceLanes(acc), a, b, i, n, l2);
}

float ReplayL2Avx2(const float* a, const float* b, size_t n) {
  std::vector<std::vector<float>> acc(4, std::vector<float>(8, 0.0f));
  size_t i = 0;
  // Four independent accumulators take 32 elements a round. n=63 runs one such round, then three
  // blocks of 8 up to 56, and leaves 7 for Tail; n=100 runs three rounds to 96 and leaves 4.
  for (; i + 32 <= n; i += 32) {
    for (size_t g = 0; g < 4; ++g) {
      for (size_t j = 0; j < 8; ++j) {
        const float d = a[i + 8 * g + j] - b[i + 8 * g + j];
        acc[g][j] = std::fma(d, d, acc[g][j]);
      }
    }
  }
  // Leftover blocks of 8 all go into the first accumulator, before the four are combined.
  // Spreading them or combining earlier would round differently.
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      acc[0][j] = std::fma(d, d, acc[0][j]);
    }
  }
  std::vector<float> comb(8);
  // The grouping (3+2)+(1+0) must be kept; a running sum over the four could differ in the last
  // bits.
  for (size_t j = 0; j < 8; ++j) comb[j] = (acc[3][j] + acc[2][j]) + (acc[1][j] + acc[0][j]);
  return Tail(ReduceLanes(comb), a, b, i, n, true);
}

TEST(SimdDistance, LevelKernelsReplayTheirAccumulationOrderBitForBit) {
  // The kernels below are called directly, without dispatch, so each call is guarded by the
  // detected level; running one on a processor without its instructions would fault.
  const SimdCapability detected = detect_simd_capability();
  for (size_t n : {0, 1, 7, 8, 15, 31, 32, 33, 63, 100, 1000, 1001}) {
    const std::vector<float> va = RandomVector(n, 11 + n), vb = RandomVector(n, 99 + n);
    const float* a = va.data();
    const float* b = vb.data();
    SCOPED_TRACE(n);
    // Scalar fold: from -0.0, term then add.
    float s = -0.0f;
    for (size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    EXPECT_EQ(std::bit_cast<uint32_t>(dot_product_scalar(a, b, n)), std::bit_cast<uint32_t>(s));
    if (detected >= SimdCapability::Sse41) {
      EXPECT_EQ(l2_squared_sse41(a, b, n), ReplayOneAcc(a, b, n, 4, false, true));
      EXPECT_EQ(dot_product_sse41(a, b, n), ReplayOneAcc(a, b, n, 4, false, false));
    }
    if (detected >= SimdCapability::Avx2) {
      EXPECT_EQ(l2_squared_avx2(a, b, n), ReplayL2Avx2(a, b, n));
      EXPECT_EQ(dot_product_avx2(a, b, n), ReplayOneAcc(a, b, n, 8, true, false));
    }
    if (detected >= SimdCapability::Avx512) {
      EXPECT_EQ(l2_squared_avx512(a, b, n), ReplayOneAcc(a, b, n, 16, true, true));
      EXPECT_EQ(dot_product_avx512(a, b, n), ReplayOneAcc(a, b, n, 16, true, false));
    }
  }
}

// Replays of the fixed-width members.
float ReplayCosineOnePass(const float* a, const float* b, size_t n) {
  std::vector<float> ab[2], aa[2], bb[2];
  for (int h = 0; h < 2; ++h) ab[h] = aa[h] = bb[h] = std::vector<float>(8, 0.0f);
  // There is no tail loop, so n must be a multiple of 32 or the reads pass the end. The callers
  // use 768 and 1536, which are 24 and 48 rounds.
  for (size_t i = 0; i < n; i += 32) {
    for (size_t g = 0; g < 4; ++g) {
      const size_t h = g % 2;  // groups 1 and 3 -> first half, 2 and 4 -> second
      for (size_t j = 0; j < 8; ++j) {
        const float x = a[i + 8 * g + j], y = b[i + 8 * g + j];
        ab[h][j] = std::fma(x, y, ab[h][j]);
        aa[h][j] = std::fma(x, x, aa[h][j]);
        bb[h][j] = std::fma(y, y, bb[h][j]);
      }
    }
  }
  auto sum_halves = [](std::vector<float>* p) {
    std::vector<float> r(8);
    for (size_t j = 0; j < 8; ++j) r[j] = p[1][j] + p[0][j];
    return ReduceLanes(r);
  };
  const float dot = sum_halves(ab);
  const float na = std::sqrt(sum_halves(aa)), nb = std::sqrt(sum_halves(bb));
  // A norm this small would make the quotient meaningless or divide by zero, so such vectors get
  // distance 1. A NaN norm fails both comparisons and carries on into the result.
  if (na < kMinNorm || nb < kMinNorm) return 1.0f;
  return 1.0f - dot / (nb * na);
}

TEST(SimdDistance, FixedWidthKernelsReplayTheirAccumulationOrderBitForBit) {
  if (detect_simd_capability() < SimdCapability::Avx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t seed : {1u, 2u, 3u}) {
    const std::vector<float> va = RandomVector(1536, seed), vb = RandomVector(1536, seed + 50);
    const float* a = va.data();
    const float* b = vb.data();
    // The expected values are the same for both levels: these functions keep their 8-lane order
    // even when AVX-512 is in force.
    for (SimdCapability level : {SimdCapability::Avx2, SimdCapability::Avx512}) {
      ForcedLevel forced(level);
      if (!forced.ok()) continue;
      EXPECT_EQ(dot_product_avx2_unrolled_128(a, b), ReplayOneAcc(a, b, 128, 8, true, false));
      EXPECT_EQ(l2_distance_avx2_unrolled_128(a, b),
                std::sqrt(ReplayOneAcc(a, b, 128, 8, true, true)));
      EXPECT_EQ(l2_distance_avx2_unrolled_768(a, b),
                std::sqrt(ReplayOneAcc(a, b, 768, 8, true, true)));
      // The 128-wide cosine is replayed as three separate single-accumulator passes, a·b, a·a and
      // b·b, whereas the 768 and 1536 widths use one pass with two accumulators per sum. The two
      // orders are not interchangeable bit for bit.
      const float na = std::sqrt(ReplayOneAcc(a, a, 128, 8, true, false));
      const float nb = std::sqrt(ReplayOneAcc(b, b, 128, 8, true, false));
      EXPECT_EQ(cosine_distance_avx2_unrolled_128(a, b),
                1.0f - ReplayOneAcc(a, b, 128, 8, true, false) / (nb * na));
      EXPECT_EQ(cosine_distance_avx2_unrolled_768(a, b), ReplayCosineOnePass(a, b, 768));
      EXPECT_EQ(cosine_distance_avx2_unrolled_1536(a, b), ReplayCosineOnePass(a, b, 1536));
      EXPECT_EQ(dot_product_wide(a, b, 1024), dot_product_avx2(a, b, 1024));
    }
  }
}

TEST(SimdDistance, FixedWidthKernelsBelowAvx2GiveTheLengthGenericResult) {
  const std::vector<float> va = RandomVector(1536, 5), vb = RandomVector(1536, 6);
  const float* a = va.data();
  const float* b = vb.data();
  for (SimdCapability level : {SimdCapability::Scalar, SimdCapability::Sse41}) {
    ForcedLevel forced(level);
    // Asserts where other tests skip, so this test fails on a processor that lacks either level.
    ASSERT_TRUE(forced.ok());
    const DistanceKernel k{level};
    EXPECT_EQ(dot_product_avx2_unrolled_128(a, b), k.dot_product({a, 128}, {b, 128}));
    EXPECT_EQ(l2_distance_avx2_unrolled_128(a, b), std::sqrt(k.l2_squared({a, 128}, {b, 128})));
    EXPECT_EQ(l2_distance_avx2_unrolled_768(a, b), std::sqrt(k.l2_squared({a, 768}, {b, 768})));
    EXPECT_EQ(cosine_distance_avx2_unrolled_128(a, b), k.cosine_distance({a, 128}, {b, 128}));
    EXPECT_EQ(cosine_distance_avx2_unrolled_768(a, b), k.cosine_distance({a, 768}, {b, 768}));
    EXPECT_EQ(cosine_distance_avx2_unrolled_1536(a, b), k.cosine_distance({a, 1536}, {b, 1536}));
    // 3072 / 2 is 1536, the full length of the arrays; a larger width would read past them.
    EXPECT_EQ(dot_product_wide(a, b, 3072 / 2), k.dot_product({a, 1536}, {b, 1536}));
    EXPECT_EQ(dot_product_avx2_unrolled_384(a, b, 384), k.dot_product({a, 384}, {b, 384}));
  }
}

// ---- Index dispatch ------------------------------------------------------

QuantizedVector Q(std::vector<float> v, Precision p = Precision::F32) {
  return QuantizedVector::from_f32(std::move(v), p);
}

TEST(IndexDistance, EveryWidthAndLevelGivesTheMetricFormula) {
  const DistanceMetric metrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                    DistanceMetric::DotProduct};
  for (SimdCapability level : kAllLevels) {
    ForcedLevel forced(level);
    if (!forced.ok()) continue;
    // Mixes widths that have fixed-width functions, such as 128, 768 and 1536, with ones like 100
    // and 1000 that must go through length-generic code.
    for (size_t n : {100, 128, 256, 384, 512, 768, 1000, 1024, 1536, 2048, 3072}) {
      const std::vector<float> va = RandomVector(n, 21 + n), vb = RandomVector(n, 77 + n);
      const QuantizedVector a = Q(va), b = Q(vb);
      const Reference dot = RefDot(va.data(), vb.data(), n);
      const double na = std::sqrt(RefDot(va.data(), va.data(), n).value);
      const double nb = std::sqrt(RefDot(vb.data(), vb.data(), n).value);
      const double l2 = std::sqrt(RefL2(va.data(), vb.data(), n).value);
      SCOPED_TRACE(n);
      EXPECT_NEAR(index_distance(DistanceMetric::Cosine, a, b), 1 - dot.value / (na * nb), 1e-5);
      // Each metric has its own tolerance: cosine is bounded, so an absolute one fits; Euclidean
      // scales with the distance; the dot product scales with the sum of absolute terms, because
      // its value may cancel to near zero.
      EXPECT_NEAR(index_distance(DistanceMetric::Euclidean, a, b), l2, 1e-4 * l2);
      EXPECT_NEAR(index_distance(DistanceMetric::DotProduct, a, b), -dot.value,
                  1e-5 * dot.magnitude);
      // Unknown metric bytes count as DotProduct.
      EXPECT_EQ(index_distance(static_cast<DistanceMetric>(9), a, b),
                index_distance(DistanceMetric::DotProduct, a, b));
      // Equal vectors and zero vectors.
      EXPECT_EQ(index_distance(DistanceMetric::Euclidean, a, a), 0.0f);
      // Not exact, unlike the Euclidean check above: there each difference is exactly 0, while
      // here the square roots and the product of the norms round.
      EXPECT_NEAR(index_distance(DistanceMetric::Cosine, a, a), 0.0f, 1e-6);
      const QuantizedVector zero = Q(std::vector<float>(n, 0.0f));
      EXPECT_EQ(index_distance(DistanceMetric::Cosine, zero, b), 1.0f);
      EXPECT_TRUE(std::signbit(index_distance(DistanceMetric::DotProduct, zero, b)));
      // 16-bit storage takes the precision-aware path: the distance of the widened forms.
      for (Precision p : {Precision::F16, Precision::BF16}) {
        const QuantizedVector ha = Q(va, p);
        // Holds the same rounded values as ha but stored as F32. In F16, for example, 0.1 becomes
        // 0.0999755859375, and both sides of the comparison then work from that number.
        const QuantizedVector wa = Q(ha.to_f32());
        for (DistanceMetric m : metrics) {
          float expect;
          switch (m) {
            case DistanceMetric::Cosine:
              expect = cosine_distance_quantized(wa, b);
              break;
            case DistanceMetric::Euclidean:
              expect = euclidean_distance_quantized(wa, b);
              break;
            default:
              expect = -dot_product_quantized(wa, b);
              break;
          }
          EXPECT_EQ(index_distance(m, ha, b), expect);
        }
      }
    }
  }
}

// The functions an index resolves once must replay the per-call dispatch bit
// for bit, at every level and width (also the widths with fixed kernels).
TEST(IndexDistance, ResolvedFunctionsEqualThePerCallDispatchAtEveryLevel) {
  const DistanceMetric metrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                    DistanceMetric::DotProduct, static_cast<DistanceMetric>(9)};
  for (SimdCapability level : kAllLevels) {
    ForcedLevel forced(level);
    if (!forced.ok()) continue;
    // Taken after forcing, so the formulas below use the same level as the functions under test.
    const DistanceKernel k = CACHED_KERNEL();
    for (size_t n : {1, 7, 100, 128, 256, 384, 512, 768, 1000, 1024, 1536, 2048, 3072}) {
      const std::vector<float> va = RandomVector(n, 5 + n), vb = RandomVector(n, 9 + n);
      const float* a = va.data();
      const float* b = vb.data();
      SCOPED_TRACE(::testing::Message() << "level " << int(level) << " n " << n);
      for (DistanceMetric m : metrics) {
        SCOPED_TRACE(int(m));
        // Resolving happens inside the forced scope and for this n, and the result is then called
        // with the same n.
        EXPECT_EQ(std::bit_cast<uint32_t>(resolve_index_distance_f32(m, n)(a, b, n)),
                  std::bit_cast<uint32_t>(index_distance_f32(m, a, b, n)));
        float formula;
        switch (m) {
          case DistanceMetric::Cosine:
            formula = k.cosine_distance({a, n}, {b, n});
            break;
          case DistanceMetric::Euclidean:
            formula = std::sqrt(k.l2_squared({a, n}, {b, n}));
            break;
          default:
            formula = -k.dot_product({a, n}, {b, n});
            break;
        }
        // This resolver takes no width, so it is held to the length-generic kernel formula rather
        // than to index_distance_f32.
        EXPECT_EQ(std::bit_cast<uint32_t>(resolve_kernel_distance(m)(a, b, n)),
                  std::bit_cast<uint32_t>(formula));
      }
      // The vectors are not of unit length, which does not matter here: the function is 1 minus
      // the dot product and leaves normalizing to its caller.
      EXPECT_EQ(std::bit_cast<uint32_t>(resolve_unit_cosine()(a, b, n)),
                std::bit_cast<uint32_t>(1.0f - k.dot_product({a, n}, {b, n})));
      // The two-step cosine, also against a zero vector (distance 1).
      const SplitCosine split = resolve_index_cosine_split(n);
      const F32DistanceFn cosine = resolve_index_distance_f32(DistanceMetric::Cosine, n);
      const std::vector<float> zero(n, 0.0f);
      // Norms are computed one operand at a time and handed in, so a stored norm can replace a
      // recomputed one only if the result keeps the same bits as the whole cosine. The zero vector
      // covers the small-norm case.
      for (const float* other : {b, zero.data()}) {
        EXPECT_EQ(std::bit_cast<uint32_t>(
                      split.with_norms(a, other, n, split.norm(a, n), split.norm(other, n))),
                  std::bit_cast<uint32_t>(cosine(a, other, n)));
      }
    }
  }
}

TEST(IndexDistance, UnequalLengthsNeverReadPastTheShorterOperand) {
  const QuantizedVector a = Q(RandomVector(128, 1)), b = Q(RandomVector(100, 2));
  // The first 100 elements of a, so the expected value comes from two operands of equal length.
  // 128 has a fixed-width kernel; choosing it from a's length alone would read 28 elements past b.
  // The second check swaps the operands so that the shorter one comes first.
  const QuantizedVector a100 = Q(std::vector<float>(a.f32().begin(), a.f32().begin() + 100));
  EXPECT_EQ(index_distance(DistanceMetric::DotProduct, a, b),
            index_distance(DistanceMetric::DotProduct, a100, b));
  EXPECT_EQ(index_distance(DistanceMetric::Euclidean, b, a),
            index_distance(DistanceMetric::Euclidean, b, a100));
}

TEST(IndexDistance, NormalizedForms) {
  // Unit vectors at 60 degrees: dot = 0.5.
  const QuantizedVector a = Q({1.0f, 0.0f}), b = Q({0.5f, std::sqrt(3.0f) / 2});
  // With d near 0.5 the cosine distance is 0.5, the Euclidean sqrt(2 - 1) = 1 and the dot form
  // -0.5. The Euclidean shortcut rests on |a-b|^2 = 2 - 2d, which holds only for unit vectors; the
  // last check compares it with the ordinary distance.
  const float d = dot_product_quantized(a, b);
  EXPECT_EQ(index_distance_normalized(DistanceMetric::Cosine, a, b), 1.0f - d);
  EXPECT_EQ(index_distance_normalized(DistanceMetric::Euclidean, a, b), std::sqrt(2.0f - (d + d)));
  EXPECT_EQ(index_distance_normalized(DistanceMetric::DotProduct, a, b), -d);
  EXPECT_NEAR(index_distance_normalized(DistanceMetric::Euclidean, a, b),
              index_distance(DistanceMetric::Euclidean, a, b), 1e-6);
}

}  // namespace
}  // namespace lirndb_index

/*
 * Computes L2, dot-product and cosine distances over f32, F16 and BF16 vectors with the
 * instruction level picked at run time. The level sits in one process-wide atomic; dispatching
 * calls read it each time, while the resolvers read it once and hand back plain function pointers.
 * Kernels are templates over a load policy per operand, so one loop body serves every pair of
 * stored forms. The index entry points try a kernel chosen by width first and then fall back to a
 * length-generic one. Lane and accumulator counts affect rounding, so each resolver has to repeat
 * its dispatcher's choices exactly.
 */
#include "lirndb-index/src/simd_distance.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "lirndb-index/src/vector_quantized.h"

// Each level's code is compiled with a per-function target attribute, so the
// rest of the library keeps the baseline instruction set and a level's code
// runs only after the run-time check has selected it. Tails and scalar folds
// are written as "term, then add"; the library is built with
// -ffp-contract=off so the compiler never fuses them.

namespace lirndb_index {

// Tests run from the widest level to the narrowest and the first match wins. Avx2 also demands FMA
// because its kernels use fused multiply-adds; a processor with AVX2 but no FMA drops to Sse41.
// F16C is not tested here, see needs_array_widening.
SimdCapability detect_simd_capability() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return SimdCapability::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdCapability::Avx2;
  if (__builtin_cpu_supports("sse4.1")) return SimdCapability::Sse41;
  return SimdCapability::Scalar;
}

namespace {

// Marks that no level is stored yet, so no SimdCapability enumerator may have this value.
constexpr uint8_t kUnset = 0xFF;
std::atomic<uint8_t> g_level{kUnset};

SimdCapability detected_level() {
  static const SimdCapability detected = detect_simd_capability();  // once, thread-safe
  return detected;
}

SimdCapability init_level() {
  uint8_t expected = kUnset;
  // The exchange replaces only kUnset, so a level forced by another thread in the meantime
  // survives. The load that follows returns whichever value won. Relaxed order is enough because
  // the byte publishes no other data.
  g_level.compare_exchange_strong(expected, static_cast<uint8_t>(detected_level()),
                                  std::memory_order_relaxed);
  return static_cast<SimdCapability>(g_level.load(std::memory_order_relaxed));
}

}  // namespace

SimdCapability SIMD_CAPABILITY() {
  uint8_t v = g_level.load(std::memory_order_relaxed);
  if (v != kUnset) [[likely]]
    return static_cast<SimdCapability>(v);
  return init_level();
}

DistanceKernel CACHED_KERNEL() {
  // The level is read here and carried in the kernel, so forcing another level later does not
  // change a kernel already made.
  return DistanceKernel{SIMD_CAPABILITY()};
}

bool force_simd_capability_for_testing(SimdCapability level) {
  // A level above the detected one would execute instructions the processor lacks. The test relies
  // on the enumerators rising in value from Scalar through Sse41 and Avx2 to Avx512. Function
  // pointers resolved earlier keep their old level.
  if (static_cast<uint8_t>(level) > static_cast<uint8_t>(detected_level())) return false;
  g_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
  return true;
}

void reset_simd_capability_for_testing() {
  // Stores the detected level rather than kUnset, so the next reader stays on the one-load path.
  g_level.store(static_cast<uint8_t>(detected_level()), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Element forms. Every kernel is a template over the stored form of each
// operand; a 16-bit element is widened exactly to f32 in a register as it is
// loaded, so a kernel over 16-bit operands gives bit for bit the result of
// the same kernel over their to_f32 forms, without a temporary array.

namespace {

// A load policy: E is the stored type, at() widens one element for tails, and loadN widens N
// elements into a register. The loads are the unaligned kind, so callers owe no alignment.
struct F32Elems {
  using E = float;
  static float at(const E* p, size_t i) { return p[i]; }
  __attribute__((target("sse4.1"))) static __m128 load4(const E* p) { return _mm_loadu_ps(p); }
  __attribute__((target("avx2,fma"))) static __m256 load8(const E* p) { return _mm256_loadu_ps(p); }
  __attribute__((target("avx512f"))) static __m512 load16(const E* p) { return _mm512_loadu_ps(p); }
};

struct F16Elems {
  using E = uint16_t;
  static float at(const E* p, size_t i) { return f16_to_f32_software(p[i]); }
  // The 4-lane level may run without F16C: widen in software.
  __attribute__((target("sse4.1"))) static __m128 load4(const E* p) {
    return _mm_setr_ps(at(p, 0), at(p, 1), at(p, 2), at(p, 3));
  }
  // This is the one load here that needs F16C, an extension separate from AVX2. Callers at the
  // Avx2 level must have passed needs_array_widening first.
  __attribute__((target("avx2,fma,f16c"))) static __m256 load8(const E* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // The 512-bit conversion belongs to AVX-512F itself, so no F16C test is needed at this level.
  // The mask 0xFFFF keeps all sixteen lanes.
  __attribute__((target("avx512f"))) static __m512 load16(const E* p) {
    return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
};

// A BF16 value is the upper half of an f32, so widening is a 16-bit left shift: 0x3F80 becomes
// 0x3F800000, which is 1.0f. That takes only integer instructions, present at each of the three
// vector levels.
struct BF16Elems {
  using E = uint16_t;
  static float at(const E* p, size_t i) { return bf16_to_f32(p[i]); }
  __attribute__((target("sse4.1"))) static __m128 load4(const E* p) {
    const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_cvtepu16_epi32(h), 16));
  }
  __attribute__((target("avx2,fma"))) static __m256 load8(const E* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  __attribute__((target("avx512f"))) static __m512 load16(const E* p) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_castsi512_ps(
        _mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, h), 16));
  }
};

// ---------------------------------------------------------------------------
// Portable fold: from -0.0, term then add.

template <class A, class B>
float l2_scalar(const typename A::E* a, const typename B::E* b, size_t n) {
  // -0.0 is the exact identity of float addition, since -0.0 + x keeps even the sign of a zero x.
  // An empty input therefore returns -0.0 here, while the vector kernels start from +0.0; the two
  // compare equal.
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = A::at(a, i) - B::at(b, i);
    const float t = d * d;
    sum += t;
  }
  return sum;
}

// Same fold as l2_scalar over products. The sign of the start value shows here: if all the
// products are -0.0, the sum stays -0.0.
template <class A, class B>
float dot_scalar(const typename A::E* a, const typename B::E* b, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float t = A::at(a, i) * B::at(b, i);
    sum += t;
  }
  return sum;
}

// Tails: one term at a time, term then add.
template <class A, class B>
inline float l2_tail(float sum, const typename A::E* a, const typename B::E* b, size_t i,
                     size_t n) {
  // i is where the vector loop stopped, so fewer elements remain than one register holds. With 8
  // lanes and n = 10 the loop ends at 8, and elements 8 and 9 are added here one by one.
  for (; i < n; ++i) {
    const float d = A::at(a, i) - B::at(b, i);
    const float t = d * d;
    sum += t;
  }
  return sum;
}

// Continues from the reduced vector sum, not from zero. These terms round twice, once in the
// product and once in the add, even after a fused vector loop.
template <class A, class B>
inline float dot_tail(float sum, const typename A::E* a, const typename B::E* b, size_t i,
                      size_t n) {
  for (; i < n; ++i) {
    const float t = A::at(a, i) * B::at(b, i);
    sum += t;
  }
  return sum;
}

// Reductions: upper half added onto the lower half until one lane remains.
__attribute__((target("sse4.1"))) inline float reduce_128(__m128 v) {
  // For lanes {1, 2, 3, 4} the low pair becomes {4, 6}, and the last add gives 10.
  const __m128 pair = _mm_add_ps(v, _mm_movehl_ps(v, v));  // lanes 0,1 += lanes 2,3
  return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

// Folds 8 lanes to 4, 2 and 1. Lanes 1 to 8 give {6, 8, 10, 12}, then {16, 20}, then 36. The
// pairing order is part of the result's rounding, so changing it can change the last bits of each
// 8-lane kernel.
__attribute__((target("avx2,fma"))) inline float reduce_256(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

__attribute__((target("avx512f"))) inline float reduce_512(__m512 v) {
  // The masked extracts avoid an "undefined" source operand that GCC 12
  // reports as uninitialised in the plain forms.
  const __m256 lo = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(v), 0));
  // The casts to double lanes only relabel the bits. The f64x4 extract is in AVX-512F, while the
  // f32x8 form would need AVX-512DQ, which this target does not enable.
  const __m256 hi = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(v), 1));
  const __m256 oct = _mm256_add_ps(lo, hi);
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(oct), _mm256_extractf128_ps(oct, 1));
  const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

// ---------------------------------------------------------------------------
// SSE4.1: 4 lanes, product then add (not fused).

template <class A, class B>
__attribute__((target("sse4.1"))) float l2_sse41(const typename A::E* a, const typename B::E* b,
                                                 size_t n) {
  __m128 acc = _mm_setzero_ps();
  size_t i = 0;
  // Whole groups of four only: n = 10 runs at i = 0 and 4 and leaves elements 8 and 9 to the tail.
  // For n below 4 the loop is skipped and the tail does everything.
  for (; i + 4 <= n; i += 4) {
    const __m128 d = _mm_sub_ps(A::load4(a + i), B::load4(b + i));
    acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
  }
  return l2_tail<A, B>(reduce_128(acc), a, b, i, n);
}

// Same shape as l2_sse41. Product and sum round separately because FMA is not part of this level,
// so results can differ in the last bits from the wider levels.
template <class A, class B>
__attribute__((target("sse4.1"))) float dot_sse41(const typename A::E* a, const typename B::E* b,
                                                  size_t n) {
  __m128 acc = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) acc = _mm_add_ps(acc, _mm_mul_ps(A::load4(a + i), B::load4(b + i)));
  return dot_tail<A, B>(reduce_128(acc), a, b, i, n);
}

// ---------------------------------------------------------------------------
// AVX2 with FMA: 8 lanes. (F16C is in the target only so that the F16
// instantiations can widen; they are chosen only when the processor has it,
// and the other instantiations contain no F16C instruction.)

template <class A, class B>
__attribute__((target("avx2,fma,f16c"))) float l2_avx2(const typename A::E* a,
                                                       const typename B::E* b, size_t n) {
  // Four independent sums let the processor overlap the fused adds instead of waiting for each one
  // to finish before starting the next.
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  size_t i = 0;
  // With n = 77 this loop covers elements 0 to 63, the 8-wide loop covers 64 to 71, and the tail
  // adds the last five.
  for (; i + 32 <= n; i += 32) {
    const __m256 d0 = _mm256_sub_ps(A::load8(a + i), B::load8(b + i));
    const __m256 d1 = _mm256_sub_ps(A::load8(a + i + 8), B::load8(b + i + 8));
    const __m256 d2 = _mm256_sub_ps(A::load8(a + i + 16), B::load8(b + i + 16));
    const __m256 d3 = _mm256_sub_ps(A::load8(a + i + 24), B::load8(b + i + 24));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    acc2 = _mm256_fmadd_ps(d2, d2, acc2);
    acc3 = _mm256_fmadd_ps(d3, d3, acc3);
  }
  // Leftover groups of eight all go into acc0; below n = 32 the other three accumulators stay zero
  // and add nothing.
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(A::load8(a + i), B::load8(b + i));
    acc0 = _mm256_fmadd_ps(d, d, acc0);
  }
  // This order of adding the four sums fixes the rounding, so regrouping them can alter the last
  // bits.
  const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc3, acc2), _mm256_add_ps(acc1, acc0));
  return l2_tail<A, B>(reduce_256(acc), a, b, i, n);
}

// One accumulator, unlike l2_avx2. For f32 input whose length is a multiple of 8, this performs
// the same steps as dot_8 over n / 8 groups and gives the same bits.
template <class A, class B>
__attribute__((target("avx2,fma,f16c"))) float dot_avx2(const typename A::E* a,
                                                        const typename B::E* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(A::load8(a + i), B::load8(b + i), acc);
  return dot_tail<A, B>(reduce_256(acc), a, b, i, n);
}

// ---------------------------------------------------------------------------
// AVX-512F: 16 lanes, one accumulator.

template <class A, class B>
__attribute__((target("avx512f"))) float l2_avx512(const typename A::E* a, const typename B::E* b,
                                                   size_t n) {
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  // With n = 100, six steps reach element 96 and the tail adds the remaining four. Up to fifteen
  // elements can be left to the tail.
  for (; i + 16 <= n; i += 16) {
    const __m512 d = _mm512_sub_ps(A::load16(a + i), B::load16(b + i));
    acc = _mm512_fmadd_ps(d, d, acc);
  }
  return l2_tail<A, B>(reduce_512(acc), a, b, i, n);
}

// At a given length the sixteen lanes group the terms differently from dot_avx2, so the two can
// differ in the last bits. Code that must match another path has to use the same lane count.
template <class A, class B>
__attribute__((target("avx512f"))) float dot_avx512(const typename A::E* a, const typename B::E* b,
                                                    size_t n) {
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm512_fmadd_ps(A::load16(a + i), B::load16(b + i), acc);
  return dot_tail<A, B>(reduce_512(acc), a, b, i, n);
}

// Level dispatch for one pair of forms.
template <class A, class B>
float l2_at(SimdCapability level, const typename A::E* a, const typename B::E* b, size_t n) {
  // There is no default label, so a compiler that warns about unhandled enumerators will point
  // here when a level is added. Scalar leaves the switch and takes the portable fold.
  switch (level) {
    case SimdCapability::Avx512:
      return l2_avx512<A, B>(a, b, n);
    case SimdCapability::Avx2:
      return l2_avx2<A, B>(a, b, n);
    case SimdCapability::Sse41:
      return l2_sse41<A, B>(a, b, n);
    case SimdCapability::Scalar:
      break;
  }
  return l2_scalar<A, B>(a, b, n);
}

template <class A, class B>
float dot_at(SimdCapability level, const typename A::E* a, const typename B::E* b, size_t n) {
  switch (level) {
    case SimdCapability::Avx512:
      return dot_avx512<A, B>(a, b, n);
    case SimdCapability::Avx2:
      return dot_avx2<A, B>(a, b, n);
    case SimdCapability::Sse41:
      return dot_sse41<A, B>(a, b, n);
    case SimdCapability::Scalar:
      break;
  }
  return dot_scalar<A, B>(a, b, n);
}

// A norm below kMinNorm yields 1.0f, the distance of orthogonal vectors, instead of dividing by a
// tiny product. Otherwise dot 3 with norms 2 and 3 gives 1 - 3/6 = 0.5. The result is not clamped,
// so rounding can leave it slightly below 0 for parallel vectors.
inline float cosine_from_parts(float dot, float norm_a, float norm_b) {
  if (norm_a < kMinNorm || norm_b < kMinNorm) return 1.0f;
  return 1.0f - dot / (norm_a * norm_b);
}

// Self-products run over each operand's own length.
template <class A, class B>
float cosine_at(SimdCapability level, const typename A::E* a, size_t na, const typename B::E* b,
                size_t nb) {
  // The dot product stops at the shorter length but the norms do not, as if the shorter vector
  // were padded with zeros. For a = {3, 4} and b = {3} the dot is 9, the norms are 5 and 3, and
  // the distance is 1 - 9/15 = 0.4.
  const float dot = dot_at<A, B>(level, a, b, std::min(na, nb));
  const float norm_a = std::sqrt(dot_at<A, A>(level, a, a, na));
  const float norm_b = std::sqrt(dot_at<B, B>(level, b, b, nb));
  return cosine_from_parts(dot, norm_a, norm_b);
}

// Overloads for plain f32 pairs. The explicit template arguments make the inner call pick the
// template above; without them it would resolve to this function and recurse.
float l2_at(SimdCapability level, const float* a, const float* b, size_t n) {
  return l2_at<F32Elems, F32Elems>(level, a, b, n);
}
float dot_at(SimdCapability level, const float* a, const float* b, size_t n) {
  return dot_at<F32Elems, F32Elems>(level, a, b, n);
}
float cosine_at(SimdCapability level, std::span<const float> a, std::span<const float> b) {
  return cosine_at<F32Elems, F32Elems>(level, a.data(), a.size(), b.data(), b.size());
}

// Calls op.template run<A, B>(pa, na, pb, nb) with the element forms of two
// stored vectors.
template <class Op>
float with_forms(const QuantizedVector& a, const QuantizedVector& b, Op op) {
  // Fixes B once A is known, so two run-time precisions select one of nine instantiations. a_form
  // is an empty object passed only for its type. A precision other than F16 or BF16 is read as
  // f32.
  auto with_b = [&](auto a_form, const auto* pa) {
    using A = decltype(a_form);
    switch (b.precision()) {
      case Precision::F16:
        return op.template run<A, F16Elems>(pa, a.size(), b.bits16().data(), b.size());
      case Precision::BF16:
        return op.template run<A, BF16Elems>(pa, a.size(), b.bits16().data(), b.size());
      default:
        return op.template run<A, F32Elems>(pa, a.size(), b.f32().data(), b.size());
    }
  };
  switch (a.precision()) {
    case Precision::F16:
      return with_b(F16Elems{}, a.bits16().data());
    case Precision::BF16:
      return with_b(BF16Elems{}, a.bits16().data());
    default:
      return with_b(F32Elems{}, a.f32().data());
  }
}

// Carries the level of the kernel that made the call, so the global level is not read again.
// Elements beyond the shorter length are ignored.
struct L2Op {
  SimdCapability level;
  template <class A, class B>
  float run(const typename A::E* pa, size_t na, const typename B::E* pb, size_t nb) const {
    return l2_at<A, B>(level, pa, pb, std::min(na, nb));
  }
};

struct DotOp {
  SimdCapability level;
  template <class A, class B>
  float run(const typename A::E* pa, size_t na, const typename B::E* pb, size_t nb) const {
    return dot_at<A, B>(level, pa, pb, std::min(na, nb));
  }
};

// Passes both lengths on uncut, unlike the other two operations, because cosine_at needs each
// operand's full length for its norm.
struct CosineOp {
  SimdCapability level;
  template <class A, class B>
  float run(const typename A::E* pa, size_t na, const typename B::E* pb, size_t nb) const {
    return cosine_at<A, B>(level, pa, na, pb, nb);
  }
};

// The AVX2 level widens F16 operands with F16C; without it (no such AVX2
// processor is known) 16-bit pairs are widened to temporary arrays first,
// which gives the same result.
bool needs_array_widening(SimdCapability level, const QuantizedVector& a,
                          const QuantizedVector& b) {
  // BF16 alone does not trigger this, since its 8-lane load is a plain integer shift. The other
  // levels need no test: Sse41 and Scalar widen F16 in software, and Avx512 has its own
  // conversion.
  return level == SimdCapability::Avx2 && !has_f16c() &&
         (a.precision() == Precision::F16 || b.precision() == Precision::F16);
}

}  // namespace

// The eight functions from here on are tied to one level and make no run-time check, so the caller
// must know that the processor has it. LevelFormulas takes them as template arguments.
float l2_squared_scalar(const float* a, const float* b, size_t n) {
  return l2_scalar<F32Elems, F32Elems>(a, b, n);
}
float dot_product_scalar(const float* a, const float* b, size_t n) {
  return dot_scalar<F32Elems, F32Elems>(a, b, n);
}
float l2_squared_sse41(const float* a, const float* b, size_t n) {
  return l2_sse41<F32Elems, F32Elems>(a, b, n);
}
float dot_product_sse41(const float* a, const float* b, size_t n) {
  return dot_sse41<F32Elems, F32Elems>(a, b, n);
}
float l2_squared_avx2(const float* a, const float* b, size_t n) {
  return l2_avx2<F32Elems, F32Elems>(a, b, n);
}
float dot_product_avx2(const float* a, const float* b, size_t n) {
  return dot_avx2<F32Elems, F32Elems>(a, b, n);
}
float l2_squared_avx512(const float* a, const float* b, size_t n) {
  return l2_avx512<F32Elems, F32Elems>(a, b, n);
}
float dot_product_avx512(const float* a, const float* b, size_t n) {
  return dot_avx512<F32Elems, F32Elems>(a, b, n);
}

// ---------------------------------------------------------------------------
// DistanceKernel.

float DistanceKernel::l2_squared(std::span<const float> a, std::span<const float> b) const {
  // Unequal lengths are allowed; the surplus of the longer vector is left out of the sum.
  return l2_at(capability, a.data(), b.data(), std::min(a.size(), b.size()));
}

float DistanceKernel::dot_product(std::span<const float> a, std::span<const float> b) const {
  return dot_at(capability, a.data(), b.data(), std::min(a.size(), b.size()));
}

float DistanceKernel::cosine_distance(std::span<const float> a, std::span<const float> b) const {
  // The spans go on whole, because cutting them to a common length would change the norm of the
  // longer one.
  return cosine_at(capability, a, b);
}

float DistanceKernel::l2_squared_stored(const QuantizedVector& a, const QuantizedVector& b) const {
  // Both operands are widened, even if only one is F16. The temporary arrays live until the end of
  // the full expression, which covers the whole call.
  if (needs_array_widening(capability, a, b)) return l2_squared(a.to_f32(), b.to_f32());
  return with_forms(a, b, L2Op{capability});
}

float DistanceKernel::dot_product_stored(const QuantizedVector& a, const QuantizedVector& b) const {
  if (needs_array_widening(capability, a, b)) return dot_product(a.to_f32(), b.to_f32());
  return with_forms(a, b, DotOp{capability});
}

float DistanceKernel::cosine_distance_stored(const QuantizedVector& a,
                                             const QuantizedVector& b) const {
  if (needs_array_widening(capability, a, b)) return cosine_distance(a.to_f32(), b.to_f32());
  return with_forms(a, b, CosineOp{capability});
}

// ---------------------------------------------------------------------------
// Width-specialised kernels.

namespace {

// The width kernels are built for AVX2 with FMA and also run at Avx512, where they still use 8
// lanes. The level is read on each call, so forcing a lower one takes effect at once.
inline bool fixed_kernels_enabled() {
  const SimdCapability level = SIMD_CAPABILITY();
  return level == SimdCapability::Avx2 || level == SimdCapability::Avx512;
}

inline float generic_dot(const float* a, const float* b, size_t n) {
  return dot_at(SIMD_CAPABILITY(), a, b, n);
}
inline float generic_l2(const float* a, const float* b, size_t n) {
  // The level kernels return the squared distance; the index works with the distance itself, hence
  // the root.
  return std::sqrt(l2_at(SIMD_CAPABILITY(), a, b, n));
}
inline float generic_cosine(const float* a, const float* b, size_t n) {
  return cosine_at(SIMD_CAPABILITY(), {a, n}, {b, n});
}

// One 8-lane accumulator of a_i * b_i over `Groups` groups in order.
template <size_t Groups>
__attribute__((target("avx2,fma"))) inline float dot_8(const float* a, const float* b) {
  __m256 acc = _mm256_setzero_ps();
  // Covers 8 * Groups elements with no tail: 16 groups are 128 elements. Both pointers must have
  // that many readable floats.
  for (size_t g = 0; g < Groups; ++g) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8 * g), _mm256_loadu_ps(b + 8 * g), acc);
  }
  return reduce_256(acc);
}

// Keeps one accumulator where l2_avx2 has four. At the same width the two add in a different
// order, so their last bits can differ and one cannot silently replace the other.
template <size_t Groups>
__attribute__((target("avx2,fma"))) inline float l2_sq_8(const float* a, const float* b) {
  __m256 acc = _mm256_setzero_ps();
  for (size_t g = 0; g < Groups; ++g) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + 8 * g), _mm256_loadu_ps(b + 8 * g));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  return reduce_256(acc);
}

// One pass, 32 elements a step, six accumulators (groups 1 and 3 of a step in
// the first half, groups 2 and 4 in the second).
template <size_t N>
__attribute__((target("avx2,fma"))) float cosine_one_pass(const float* a, const float* b) {
  // There is no tail loop, so a width that is not a multiple of 32 would read past the end of the
  // vectors.
  static_assert(N % 32 == 0);
  __m256 ab1 = _mm256_setzero_ps(), ab2 = _mm256_setzero_ps();
  __m256 aa1 = _mm256_setzero_ps(), aa2 = _mm256_setzero_ps();
  __m256 bb1 = _mm256_setzero_ps(), bb2 = _mm256_setzero_ps();
  // Takes 24 steps for N = 768 and 48 for N = 1536. Each register is loaded once and feeds all
  // three sums, which saves the repeated passes that cosine_128 makes.
  for (size_t i = 0; i < N; i += 32) {
    const __m256 a0 = _mm256_loadu_ps(a + i), b0 = _mm256_loadu_ps(b + i);
    const __m256 a1 = _mm256_loadu_ps(a + i + 8), b1 = _mm256_loadu_ps(b + i + 8);
    const __m256 a2 = _mm256_loadu_ps(a + i + 16), b2 = _mm256_loadu_ps(b + i + 16);
    const __m256 a3 = _mm256_loadu_ps(a + i + 24), b3 = _mm256_loadu_ps(b + i + 24);
    ab1 = _mm256_fmadd_ps(a0, b0, ab1);
    aa1 = _mm256_fmadd_ps(a0, a0, aa1);
    bb1 = _mm256_fmadd_ps(b0, b0, bb1);
    ab2 = _mm256_fmadd_ps(a1, b1, ab2);
    aa2 = _mm256_fmadd_ps(a1, a1, aa2);
    bb2 = _mm256_fmadd_ps(b1, b1, bb2);
    ab1 = _mm256_fmadd_ps(a2, b2, ab1);
    aa1 = _mm256_fmadd_ps(a2, a2, aa1);
    bb1 = _mm256_fmadd_ps(b2, b2, bb1);
    ab2 = _mm256_fmadd_ps(a3, b3, ab2);
    aa2 = _mm256_fmadd_ps(a3, a3, aa2);
    bb2 = _mm256_fmadd_ps(b3, b3, bb2);
  }
  // dot_two_chains has to repeat this split and final add. Otherwise distances from precomputed
  // norms would no longer match the one-pass result.
  const float dot = reduce_256(_mm256_add_ps(ab2, ab1));
  const float norm_a = std::sqrt(reduce_256(_mm256_add_ps(aa2, aa1)));
  const float norm_b = std::sqrt(reduce_256(_mm256_add_ps(bb2, bb1)));
  if (norm_a < kMinNorm || norm_b < kMinNorm) return 1.0f;
  // The norms are multiplied in the opposite order to cosine_from_parts. Float multiplication
  // commutes, so the result is the same.
  return 1.0f - dot / (norm_b * norm_a);
}

// One of cosine_one_pass's three sums on its own: the same two accumulators
// (groups 1 and 3 of a step in the first, 2 and 4 in the second), so each
// sum has the bits it has inside the one pass.
template <size_t N>
__attribute__((target("avx2,fma"))) float dot_two_chains(const float* a, const float* b) {
  static_assert(N % 32 == 0);
  __m256 s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps();
  for (size_t i = 0; i < N; i += 32) {
    // Groups 1 and 3 of each step must stay in s1, and 2 and 4 in s2. Changing the split here
    // means changing cosine_one_pass with it.
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s2);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s2);
  }
  return reduce_256(_mm256_add_ps(s2, s1));
}

__attribute__((target("avx2,fma"))) float cosine_128(const float* a, const float* b) {
  // The norms come first, so a vector with a tiny norm returns before the dot product is computed.
  // Each sum is its own pass with the single-accumulator kernel.
  const float norm_a = std::sqrt(dot_8<16>(a, a));
  const float norm_b = std::sqrt(dot_8<16>(b, b));
  if (norm_a < kMinNorm || norm_b < kMinNorm) return 1.0f;
  const float dot = dot_8<16>(a, b);
  return 1.0f - dot / (norm_b * norm_a);
}

// cosine_128 and cosine_one_pass<N> in two steps: the norms, then the distance
// from the dot product and the given norms.
__attribute__((target("avx2,fma"))) float norm_128(const float* a, size_t) {
  return std::sqrt(dot_8<16>(a, a));
}
__attribute__((target("avx2,fma"))) float cosine_128_with_norms(const float* a, const float* b,
                                                                size_t, float norm_a,
                                                                float norm_b) {
  return cosine_from_parts(dot_8<16>(a, b), norm_a, norm_b);
}
template <size_t N>
__attribute__((target("avx2,fma"))) float norm_two_chains(const float* a, size_t) {
  return std::sqrt(dot_two_chains<N>(a, a));
}
// Equals cosine_one_pass<N> only when both norms come from norm_two_chains<N>. Norms from another
// kernel can differ in their last bits and shift the distance.
template <size_t N>
__attribute__((target("avx2,fma"))) float cosine_one_pass_with_norms(const float* a, const float* b,
                                                                     size_t, float norm_a,
                                                                     float norm_b) {
  return cosine_from_parts(dot_two_chains<N>(a, b), norm_a, norm_b);
}

__attribute__((target("avx2,fma"))) float dot_128(const float* a, const float* b) {
  return dot_8<16>(a, b);
}
__attribute__((target("avx2,fma"))) float l2_at_128(const float* a, const float* b) {
  return std::sqrt(l2_sq_8<16>(a, b));
}
// 96 groups of 8 make the 768 elements.
__attribute__((target("avx2,fma"))) float l2_at_768(const float* a, const float* b) {
  return std::sqrt(l2_sq_8<96>(a, b));
}

}  // namespace

// There is no length parameter: both arrays must hold 128 floats. Below Avx2 the generic kernel of
// the current level does the same sum.
float dot_product_avx2_unrolled_128(const float* a, const float* b) {
  return fixed_kernels_enabled() ? dot_128(a, b) : generic_dot(a, b, 128);
}
float l2_distance_avx2_unrolled_128(const float* a, const float* b) {
  return fixed_kernels_enabled() ? l2_at_128(a, b) : generic_l2(a, b, 128);
}
float l2_distance_avx2_unrolled_768(const float* a, const float* b) {
  return fixed_kernels_enabled() ? l2_at_768(a, b) : generic_l2(a, b, 768);
}
float cosine_distance_avx2_unrolled_128(const float* a, const float* b) {
  return fixed_kernels_enabled() ? cosine_128(a, b) : generic_cosine(a, b, 128);
}
// The one-pass kernel and the generic cosine accumulate differently, so the last bits of the
// result can depend on the level in force.
float cosine_distance_avx2_unrolled_768(const float* a, const float* b) {
  return fixed_kernels_enabled() ? cosine_one_pass<768>(a, b) : generic_cosine(a, b, 768);
}
float cosine_distance_avx2_unrolled_1536(const float* a, const float* b) {
  return fixed_kernels_enabled() ? cosine_one_pass<1536>(a, b) : generic_cosine(a, b, 1536);
}

// Here and in the functions below that take n, the length comes from n and not from the name. They
// run the current level's generic kernel, which means 16 lanes at Avx512, unlike the width kernels
// above.
float dot_product_avx2_unrolled_256(const float* a, const float* b, size_t n) {
  return generic_dot(a, b, n);
}
float dot_product_avx2_unrolled_384(const float* a, const float* b, size_t n) {
  return generic_dot(a, b, n);
}
float dot_product_avx2_unrolled_512(const float* a, const float* b, size_t n) {
  return generic_dot(a, b, n);
}
float dot_product_avx2_unrolled_768(const float* a, const float* b, size_t n) {
  return generic_dot(a, b, n);
}
float dot_product_avx2_unrolled_1536(const float* a, const float* b, size_t n) {
  return generic_dot(a, b, n);
}
float l2_distance_avx2_unrolled_256(const float* a, const float* b, size_t n) {
  return generic_l2(a, b, n);
}
float l2_distance_avx2_unrolled_384(const float* a, const float* b, size_t n) {
  return generic_l2(a, b, n);
}
float l2_distance_avx2_unrolled_512(const float* a, const float* b, size_t n) {
  return generic_l2(a, b, n);
}
// Euclidean has no width kernel for 1536, although cosine has one. resolve_index_distance_f32
// follows the same split.
float l2_distance_avx2_unrolled_1536(const float* a, const float* b, size_t n) {
  return generic_l2(a, b, n);
}
float cosine_distance_avx2_unrolled_256(const float* a, const float* b, size_t n) {
  return generic_cosine(a, b, n);
}
float cosine_distance_avx2_unrolled_384(const float* a, const float* b, size_t n) {
  return generic_cosine(a, b, n);
}
float cosine_distance_avx2_unrolled_512(const float* a, const float* b, size_t n) {
  return generic_cosine(a, b, n);
}

float dot_product_wide(const float* a, const float* b, size_t n) {
  // Uses the 8-lane kernel even at Avx512, so neg_dot_avx2 is its counterpart in the resolver.
  // Only Sse41 and Scalar reach the fallback.
  return fixed_kernels_enabled() ? dot_product_avx2(a, b, n)
                                 : CACHED_KERNEL().dot_product({a, n}, {b, n});
}

// ---------------------------------------------------------------------------
// Index dispatch.

namespace {

// Handles a fixed list of widths. For others *handled becomes false and the returned 0.0f means
// nothing, so callers must test the flag before using the value.
float fast_cosine(const float* a, const float* b, size_t n, bool* handled) {
  *handled = true;
  switch (n) {
    case 128:
      return cosine_distance_avx2_unrolled_128(a, b);
    case 256:
      return cosine_distance_avx2_unrolled_256(a, b, n);
    case 384:
      return cosine_distance_avx2_unrolled_384(a, b, n);
    case 512:
      return cosine_distance_avx2_unrolled_512(a, b, n);
    case 768:
      return cosine_distance_avx2_unrolled_768(a, b);
    case 1024:
    case 3072:
      return CACHED_KERNEL().cosine_distance({a, n}, {b, n});
    case 1536:
      return cosine_distance_avx2_unrolled_1536(a, b);
    default:
      break;
  }
  *handled = false;
  return 0.0f;
}

// Returns the rooted distance on each handled width. Only 128 and 768 have kernels of their own;
// the rest run the generic L2 of the current level.
float fast_euclidean(const float* a, const float* b, size_t n, bool* handled) {
  *handled = true;
  switch (n) {
    case 128:
      return l2_distance_avx2_unrolled_128(a, b);
    case 256:
      return l2_distance_avx2_unrolled_256(a, b, n);
    case 384:
      return l2_distance_avx2_unrolled_384(a, b, n);
    case 512:
      return l2_distance_avx2_unrolled_512(a, b, n);
    case 768:
      return l2_distance_avx2_unrolled_768(a, b);
    case 1024:
    case 3072:
      return std::sqrt(CACHED_KERNEL().l2_squared({a, n}, {b, n}));
    case 1536:
      return l2_distance_avx2_unrolled_1536(a, b, n);
    default:
      break;
  }
  *handled = false;
  return 0.0f;
}

// Returns the plain dot product; the callers negate it. At 1024 and 3072 it goes through
// dot_product_wide, which the generic path would not do at Avx512.
float fast_dot(const float* a, const float* b, size_t n, bool* handled) {
  *handled = true;
  switch (n) {
    case 128:
      return dot_product_avx2_unrolled_128(a, b);
    case 256:
      return dot_product_avx2_unrolled_256(a, b, n);
    case 384:
      return dot_product_avx2_unrolled_384(a, b, n);
    case 512:
      return dot_product_avx2_unrolled_512(a, b, n);
    case 768:
      return dot_product_avx2_unrolled_768(a, b, n);
    case 1024:
    case 3072:
      return dot_product_wide(a, b, n);
    case 1536:
      return dot_product_avx2_unrolled_1536(a, b, n);
    default:
      break;
  }
  *handled = false;
  return 0.0f;
}

}  // namespace

float index_distance(DistanceMetric metric, const QuantizedVector& a, const QuantizedVector& b) {
  // The width kernels read f32 and take one length for both operands, so mixed precisions and
  // unequal sizes must go to the quantized functions below.
  if (a.is_f32() && b.is_f32() && a.size() == b.size()) {
    const float* pa = a.f32().data();
    const float* pb = b.f32().data();
    const size_t n = a.size();
    bool handled = false;
    float d;
    switch (metric) {
      case DistanceMetric::Cosine:
        d = fast_cosine(pa, pb, n, &handled);
        break;
      case DistanceMetric::Euclidean:
        d = fast_euclidean(pa, pb, n, &handled);
        break;
      default:
        // Negated so that smaller means nearer for each metric: dots 0.8 and 0.2 become -0.8 and
        // -0.2, and the better match sorts first. For an unhandled width this value is discarded.
        d = -fast_dot(pa, pb, n, &handled);
        break;
    }
    if (handled) return d;
  }
  switch (metric) {
    case DistanceMetric::Cosine:
      return cosine_distance_quantized(a, b);
    case DistanceMetric::Euclidean:
      return euclidean_distance_quantized(a, b);
    default:
      return -dot_product_quantized(a, b);
  }
}

float index_distance_normalized(DistanceMetric metric, const QuantizedVector& a,
                                const QuantizedVector& b) {
  // Holds only for unit-length vectors: both norms are taken as 1, so a single dot product serves
  // all the metrics.
  const float d = dot_product_quantized(a, b);
  switch (metric) {
    case DistanceMetric::Cosine:
      return 1.0f - d;
    case DistanceMetric::Euclidean:
      // For unit vectors the squared distance is 1 + 1 - 2d. With d = 0.5 that is 1, and the
      // distance is 1.
      return std::sqrt(2.0f - (d + d));
    default:
      return -d;
  }
}

}  // namespace lirndb_index

namespace lirndb_index {

// Both arrays must hold n floats. A width outside the list, such as 100, goes to the current
// level's generic kernel, so any n works.
float index_distance_f32(DistanceMetric metric, const float* a, const float* b, size_t n) {
  bool handled = false;
  float d;
  switch (metric) {
    case DistanceMetric::Cosine:
      d = fast_cosine(a, b, n, &handled);
      if (!handled) d = CACHED_KERNEL().cosine_distance({a, n}, {b, n});
      return d;
    case DistanceMetric::Euclidean:
      d = fast_euclidean(a, b, n, &handled);
      if (!handled) d = std::sqrt(CACHED_KERNEL().l2_squared({a, n}, {b, n}));
      return d;
    default:
      d = fast_dot(a, b, n, &handled);
      if (!handled) d = CACHED_KERNEL().dot_product({a, n}, {b, n});
      // The sign is flipped once here, for the width kernel and the fallback alike.
      return -d;
  }
}

// ---------------------------------------------------------------------------
// Distance functions resolved once.

namespace {

// The length-generic formulas over one level's kernels (the same kernels
// dot_at and l2_at select), so no level is chosen per call.
template <float (*Dot)(const float*, const float*, size_t),
          float (*L2Squared)(const float*, const float*, size_t)>
struct LevelFormulas {
  static float dot(const float* a, const float* b, size_t n) { return Dot(a, b, n); }
  static float neg_dot(const float* a, const float* b, size_t n) { return -Dot(a, b, n); }
  static float l2(const float* a, const float* b, size_t n) {
    return std::sqrt(L2Squared(a, b, n));
  }
  // Runs the same three sums as cosine_at with equal lengths, so at the same level it returns the
  // same value.
  static float cosine(const float* a, const float* b, size_t n) {
    const float dot = Dot(a, b, n);
    const float norm_a = std::sqrt(Dot(a, a, n));
    const float norm_b = std::sqrt(Dot(b, b, n));
    return cosine_from_parts(dot, norm_a, norm_b);
  }
  // Leaves out the norms, so it is a cosine distance only when both vectors have unit length.
  static float unit_cosine(const float* a, const float* b, size_t n) { return 1.0f - Dot(a, b, n); }
  static float norm(const float* a, size_t n) { return std::sqrt(Dot(a, a, n)); }
  // Gives the result of cosine() when the norms were made by norm() of the same instantiation. It
  // allows a stored vector's norm to be computed once and used in many comparisons.
  static float cosine_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b) {
    return cosine_from_parts(Dot(a, b, n), norm_a, norm_b);
  }
};

// The first five members share one type and kFormulas fills them by position. Swapping two would
// still compile and silently return the wrong metric.
struct FormulaSet {
  F32DistanceFn dot, neg_dot, l2, cosine, unit_cosine;
  SplitCosine split_cosine;
};

template <class F>
constexpr FormulaSet kFormulas{F::dot,         F::neg_dot,
                               F::l2,          F::cosine,
                               F::unit_cosine, SplitCosine{F::norm, F::cosine_with_norms}};

// The returned reference points at a constant with static storage, so it stays valid for the life
// of the program.
const FormulaSet& formulas(SimdCapability level) {
  switch (level) {
    case SimdCapability::Avx512:
      return kFormulas<LevelFormulas<dot_product_avx512, l2_squared_avx512>>;
    case SimdCapability::Avx2:
      return kFormulas<LevelFormulas<dot_product_avx2, l2_squared_avx2>>;
    case SimdCapability::Sse41:
      return kFormulas<LevelFormulas<dot_product_sse41, l2_squared_sse41>>;
    case SimdCapability::Scalar:
      break;
  }
  return kFormulas<LevelFormulas<dot_product_scalar, l2_squared_scalar>>;
}

// This wrapper and the fixed ones below give the width kernels the F32DistanceFn signature. They
// ignore the length, so they may be handed out only after n has been matched.
float fixed_cosine_128(const float* a, const float* b, size_t) {
  return cosine_128(a, b);
}
float fixed_cosine_768(const float* a, const float* b, size_t) {
  return cosine_one_pass<768>(a, b);
}
float fixed_cosine_1536(const float* a, const float* b, size_t) {
  return cosine_one_pass<1536>(a, b);
}
float fixed_l2_at_128(const float* a, const float* b, size_t) {
  return l2_at_128(a, b);
}
float fixed_l2_at_768(const float* a, const float* b, size_t) {
  return l2_at_768(a, b);
}
float fixed_neg_dot_128(const float* a, const float* b, size_t) {
  return -dot_128(a, b);
}
float neg_dot_avx2(const float* a, const float* b, size_t n) {
  return -dot_product_avx2(a, b, n);
}

}  // namespace

// Mirrors fast_cosine, fast_euclidean and fast_dot above: the width kernels
// where the fixed members run, the level's generic formula everywhere else.
F32DistanceFn resolve_index_distance_f32(DistanceMetric metric, size_t n) {
  // The level is read once and baked into the returned pointer; forcing another level later does
  // not reach it. Call the pointer only with the n given here, since a width kernel reads its own
  // fixed count.
  const SimdCapability level = SIMD_CAPABILITY();
  const FormulaSet& f = formulas(level);
  const bool fixed = level == SimdCapability::Avx2 || level == SimdCapability::Avx512;
  switch (metric) {
    case DistanceMetric::Cosine:
      if (fixed && n == 128) return fixed_cosine_128;
      if (fixed && n == 768) return fixed_cosine_768;
      if (fixed && n == 1536) return fixed_cosine_1536;
      return f.cosine;
    case DistanceMetric::Euclidean:
      if (fixed && n == 128) return fixed_l2_at_128;
      if (fixed && n == 768) return fixed_l2_at_768;
      return f.l2;
    default:
      if (fixed && n == 128) return fixed_neg_dot_128;
      // dot_product_wide: the 8-lane kernel, also at Avx512.
      if (fixed && (n == 1024 || n == 3072)) return neg_dot_avx2;
      return f.neg_dot;
  }
}

// Both pointers of the pair come from one kernel family and must be used together, with this same
// n. Then norm followed by the distance step gives what resolve_index_distance_f32 gives for
// cosine.
SplitCosine resolve_index_cosine_split(size_t n) {
  const SimdCapability level = SIMD_CAPABILITY();
  const bool fixed = level == SimdCapability::Avx2 || level == SimdCapability::Avx512;
  if (fixed && n == 128) return {norm_128, cosine_128_with_norms};
  if (fixed && n == 768) return {norm_two_chains<768>, cosine_one_pass_with_norms<768>};
  if (fixed && n == 1536) return {norm_two_chains<1536>, cosine_one_pass_with_norms<1536>};
  return formulas(level).split_cosine;
}

// Never picks a width kernel, so the pointer accepts any length. At Avx2 and width 768 its cosine
// uses one accumulator where the index path uses two, so the last bits may differ.
F32DistanceFn resolve_kernel_distance(DistanceMetric metric) {
  const FormulaSet& f = formulas(SIMD_CAPABILITY());
  switch (metric) {
    case DistanceMetric::Cosine:
      return f.cosine;
    case DistanceMetric::Euclidean:
      return f.l2;
    default:
      return f.neg_dot;
  }
}

// For vectors already scaled to unit length; like the function above, the result accepts any
// length and keeps the level read here.
F32DistanceFn resolve_unit_cosine() {
  return formulas(SIMD_CAPABILITY()).unit_cosine;
}

}  // namespace lirndb_index

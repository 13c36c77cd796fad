// Distance kernels: squared Euclidean distance, dot product and cosine
// distance over f32 slices, at four instruction-set levels chosen once at run
// time, plus the width-specialised kernels the index uses for the common
// embedding widths.
//
// Contracts:
//  - Every kernel is a pure function of its inputs and the active level.
//  - The level kernels (`*_sse41`, `*_avx2`, `*_avx512`) and the fixed-length
//    kernels take raw pointers and one element count, so two operands of
//    different lengths cannot reach them. The span-taking entry points
//    (`DistanceKernel`, `index_distance`) work over the shorter operand when
//    lengths differ; the index rejects such inputs before any distance.
//  - A level's code runs only on a processor that reports that level.
//  - Results are bit-for-bit reproducible for a given level: each level has a
//    fixed accumulation order (documented at each kernel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lirndb_index {

class QuantizedVector;

// Smaller distance always means closer.
//   Cosine:     1 - a.b / (|a| |b|); exactly 1.0 when either norm < 1e-10.
//   Euclidean:  sqrt(sum (a_i - b_i)^2).
//   DotProduct: -(a.b).
// Any byte other than 0 and 1 is treated as DotProduct by the dispatch below.
enum class DistanceMetric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

// Ordered instruction-set levels.
enum class SimdCapability : uint8_t { Scalar = 0, Sse41 = 1, Avx2 = 2, Avx512 = 3 };

// Highest level the running processor and operating system support:
// AVX-512F -> Avx512; AVX2 and FMA -> Avx2; SSE4.1 -> Sse41; else Scalar.
SimdCapability detect_simd_capability();

// Norms below this count as zero in the cosine distance.
inline constexpr float kMinNorm = 1e-10f;

// Runs the kernels of one level. Copied by value.
struct DistanceKernel {
  SimdCapability capability = SimdCapability::Scalar;

  // sum (a_i - b_i)^2.
  float l2_squared(std::span<const float> a, std::span<const float> b) const;
  // sum a_i * b_i.
  float dot_product(std::span<const float> a, std::span<const float> b) const;
  // 1 - a.b / (|a| |b|), 1.0 when |a| or |b| < kMinNorm; NaN norms give NaN.
  // The two self-products run over each operand's own length.
  float cosine_distance(std::span<const float> a, std::span<const float> b) const;

  // The same over stored vectors of any form: 16-bit elements are widened
  // exactly as they are loaded, so each result equals the span form over the
  // operands' to_f32() arrays, bit for bit, without allocating.
  float l2_squared_stored(const QuantizedVector& a, const QuantizedVector& b) const;
  float dot_product_stored(const QuantizedVector& a, const QuantizedVector& b) const;
  float cosine_distance_stored(const QuantizedVector& a, const QuantizedVector& b) const;
};

// The instruction-set level the kernels run at in this process.
// The process-wide level, detected once on first use (thread-safe) and fixed
// afterwards, except under the test hook below. Reading it costs one byte load.
SimdCapability SIMD_CAPABILITY();
// The kernel set of that level, made once and copied out: the process-wide
// kernel, DistanceKernel{SIMD_CAPABILITY()}.
DistanceKernel CACHED_KERNEL();

// Test hook: makes SIMD_CAPABILITY()/CACHED_KERNEL() report `level` until
// reset. Refuses (returns false, changes nothing) a level above the detected
// one, so that no instruction the processor lacks ever runs. Not meant to be
// called while other threads compute distances.
bool force_simd_capability_for_testing(SimdCapability level);
void reset_simd_capability_for_testing();

// Portable fold: f32 sum from -0.0 in index order, each term computed and then
// added (no fused multiply-add). n = 0 gives -0.0.
float l2_squared_scalar(const float* a, const float* b, size_t n);
float dot_product_scalar(const float* a, const float* b, size_t n);

// Level kernels over n elements of each operand. Blocks of the lane width go
// into vector accumulators that start at +0.0; the accumulator is reduced by
// adding its upper half onto its lower half until one lane remains; the last
// n mod lanes elements are then added one at a time (term, then add).
//  - sse41 (4 lanes): per group, difference/product then add, not fused.
//  - avx2 (8 lanes): dot product: one accumulator, one FMA per group.
//    l2: 32 elements a step into accumulators 0..3 (groups 1..4 of the step),
//    leftover whole groups into accumulator 0, combined as
//    (acc3 + acc2) + (acc1 + acc0) before the reduction.
//  - avx512 (16 lanes): one accumulator, one FMA per group.
// Must only be called when the processor supports the level.
float l2_squared_sse41(const float* a, const float* b, size_t n);
float dot_product_sse41(const float* a, const float* b, size_t n);
float l2_squared_avx2(const float* a, const float* b, size_t n);
float dot_product_avx2(const float* a, const float* b, size_t n);
float l2_squared_avx512(const float* a, const float* b, size_t n);
float dot_product_avx512(const float* a, const float* b, size_t n);

// ---------------------------------------------------------------------------
// Width-specialised kernels used by index_distance (one family; each reads
// exactly its width of both operands).
//
// Fixed members (8-lane accumulators with FMA, also at Avx512) run when
// SIMD_CAPABILITY() is Avx2 or Avx512; below that they return what the
// length-generic member of the same operation returns.
//   dot_product_avx2_unrolled_128: one accumulator over the 16 groups.
//   l2_distance_avx2_unrolled_128/_768: one accumulator of d*d over the
//     groups, reduced, square root.
//   cosine_distance_avx2_unrolled_128: |a|^2, then |b|^2, then a.b, each one
//     accumulator over the 16 groups, reduced.
//   cosine_distance_avx2_unrolled_768/_1536: one pass of 32 elements a step
//     with six accumulators (a.b, |a|^2, |b|^2, each split: the step's groups
//     1 and 3 into the first half, 2 and 4 into the second); halves added
//     (second + first), then reduced.
// Cosine results are 1 - a.b / (|b| |a|), 1.0 when either norm < kMinNorm.
float dot_product_avx2_unrolled_128(const float* a, const float* b);
float l2_distance_avx2_unrolled_128(const float* a, const float* b);
float l2_distance_avx2_unrolled_768(const float* a, const float* b);
float cosine_distance_avx2_unrolled_128(const float* a, const float* b);
float cosine_distance_avx2_unrolled_768(const float* a, const float* b);
float cosine_distance_avx2_unrolled_1536(const float* a, const float* b);

// Length-generic members: n elements, dispatched on SIMD_CAPABILITY() exactly
// like DistanceKernel{SIMD_CAPABILITY()} (dot product, square root of the
// squared distance, cosine distance).
float dot_product_avx2_unrolled_256(const float* a, const float* b, size_t n);
float dot_product_avx2_unrolled_384(const float* a, const float* b, size_t n);
float dot_product_avx2_unrolled_512(const float* a, const float* b, size_t n);
float dot_product_avx2_unrolled_768(const float* a, const float* b, size_t n);
float dot_product_avx2_unrolled_1536(const float* a, const float* b, size_t n);
float l2_distance_avx2_unrolled_256(const float* a, const float* b, size_t n);
float l2_distance_avx2_unrolled_384(const float* a, const float* b, size_t n);
float l2_distance_avx2_unrolled_512(const float* a, const float* b, size_t n);
float l2_distance_avx2_unrolled_1536(const float* a, const float* b, size_t n);
float cosine_distance_avx2_unrolled_256(const float* a, const float* b, size_t n);
float cosine_distance_avx2_unrolled_384(const float* a, const float* b, size_t n);
float cosine_distance_avx2_unrolled_512(const float* a, const float* b, size_t n);

// Dot product of widths 1024 and 3072: dot_product_avx2 at Avx2 and Avx512,
// CACHED_KERNEL().dot_product below.
float dot_product_wide(const float* a, const float* b, size_t n);

// ---------------------------------------------------------------------------
// Index distance dispatch (what HnswIndex::calculate_distance forwards to).
//
// Both operands F32 and of equal length 128, 256, 384, 512, 768, 1024, 1536
// or 3072: the width kernels above (DotProduct negated by a sign-bit flip, so
// a zero product gives -0.0). Every other case (other widths, F16/BF16 on
// either side, unequal lengths): the precision-aware functions of
// vector_quantized.h (Cosine: cosine_distance_quantized, Euclidean:
// euclidean_distance_quantized, DotProduct: -dot_product_quantized).
float index_distance(DistanceMetric metric, const QuantizedVector& a, const QuantizedVector& b);

// index_distance of two F32 vectors of n elements each, on raw pointers (the
// graph's hot loops call it on vectors stored outside QuantizedVector).
float index_distance_f32(DistanceMetric metric, const float* a, const float* b, size_t n);

// A distance over two f32 vectors of n elements each.
using F32DistanceFn = float (*)(const float* a, const float* b, size_t n);

// Distance functions resolved once, for callers that compute many distances
// under one metric and width (the index picks them when it is built). Each
// returns, bit for bit, what the named call returns at the level
// SIMD_CAPABILITY() reported when it was resolved, without deciding anything
// per call; resolve again after the test hook changes the level.
//   resolve_index_distance_f32(metric, n): index_distance_f32(metric, a, b, n),
//     for vectors of exactly n elements.
//   resolve_kernel_distance(metric): the level kernel's formula,
//     cosine_distance, sqrt(l2_squared) or -dot_product over n elements.
//   resolve_unit_cosine(): 1 - dot_product over n elements (cosine of
//     vectors already scaled to unit length).
F32DistanceFn resolve_index_distance_f32(DistanceMetric metric, size_t n);
F32DistanceFn resolve_kernel_distance(DistanceMetric metric);
F32DistanceFn resolve_unit_cosine();

// resolve_index_distance_f32(Cosine, n) in two steps, for callers that
// measure each of a few vectors against many others: norm(a, n) once per
// vector, then with_norms(a, b, n, norm(a, n), norm(b, n)) is, bit for bit,
// the resolved distance of (a, b) (same level, same accumulation order),
// with one sum over the elements instead of three.
struct SplitCosine {
  float (*norm)(const float* a, size_t n);
  float (*with_norms)(const float* a, const float* b, size_t n, float norm_a, float norm_b);
};
SplitCosine resolve_index_cosine_split(size_t n);

// For unit-length vectors (HnswIndex::calculate_distance_normalized):
// d = dot_product_quantized(a, b); Cosine 1 - d; Euclidean sqrt(2 - (d + d));
// DotProduct -d. Rounding can make 2 - 2d negative, giving NaN.
float index_distance_normalized(DistanceMetric metric, const QuantizedVector& a,
                                const QuantizedVector& b);

}  // namespace lirndb_index

#include "lirndb-index/src/exact_scan.h"

#include <immintrin.h>

#include "lirndb-index/src/simd_distance.h"

// As in simd_distance.cpp, each level's code carries its own target
// attribute, so the rest of the library keeps the baseline instruction set
// and a level's code runs only after resolve_sketch_block has selected it.

namespace lirndb_index {

QueryNorms query_norms(const float* q, size_t dim) {
  double head = 0.0, tail = 0.0;
  for (size_t i = 0; i < dim; ++i) {
    const double x = q[i];
    (i < kPrefixDims ? head : tail) += x * x;
  }
  return {static_cast<float>(std::sqrt(head + tail)), static_cast<float>(std::sqrt(tail)),
          static_cast<float>(head + tail)};
}

namespace {

__attribute__((target("avx2,fma"))) inline float sketch_sum_avx2(const BoundQuery& q,
                                                                 const float* x) {
  __m256 acc0, acc1;
  if (q.euclidean) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(q.prefix));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(x + 8), _mm256_loadu_ps(q.prefix + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(q.prefix + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(x + 24), _mm256_loadu_ps(q.prefix + 24));
    acc0 = _mm256_fmadd_ps(d2, d2, _mm256_mul_ps(d0, d0));
    acc1 = _mm256_fmadd_ps(d3, d3, _mm256_mul_ps(d1, d1));
  } else {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(q.prefix + 16),
                           _mm256_mul_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(q.prefix)));
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 24), _mm256_loadu_ps(q.prefix + 24),
                           _mm256_mul_ps(_mm256_loadu_ps(x + 8), _mm256_loadu_ps(q.prefix + 8)));
  }
  const __m256 s8 = _mm256_add_ps(acc0, acc1);
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx512f,avx2,fma"))) inline float sketch_sum_avx512(const BoundQuery& q,
                                                                           const float* x) {
  const __m512 x0 = _mm512_loadu_ps(x), x1 = _mm512_loadu_ps(x + 16);
  const __m512 q0 = _mm512_loadu_ps(q.prefix), q1 = _mm512_loadu_ps(q.prefix + 16);
  __m512 acc;
  if (q.euclidean) {
    const __m512 d0 = _mm512_sub_ps(x0, q0), d1 = _mm512_sub_ps(x1, q1);
    acc = _mm512_fmadd_ps(d1, d1, _mm512_mul_ps(d0, d0));
  } else {
    acc = _mm512_fmadd_ps(x1, q1, _mm512_mul_ps(x0, q0));
  }
  // Zero-masked extracts: GCC 12 warns on the unmasked ones' undefined source.
  const __m256 s8 =
      _mm256_add_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(acc), 0)),
                    _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(acc), 1)));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The per-row work of a block test, the one body of every level: each
// level's kernel below inlines it under its own target, so that it compiles
// into that instruction set's loop (one call per block).
template <float (*Sum)(const BoundQuery&, const float*)>
[[gnu::always_inline]] inline uint64_t sketch_block(const ExactSketch::Row* rows,
                                                    const float* prefixes, size_t n,
                                                    const BoundQuery& q, float kth) {
  uint64_t keep = 0;
  for (size_t i = 0; i < n; ++i) {
    const ExactSketch::Row& row = rows[i];
    if (row.ready.load(std::memory_order_acquire) == 0 ||
        !sketch_rejects(q, row, Sum(q, prefixes + i * kPrefixDims), kth))
      keep |= uint64_t{1} << i;
  }
  return keep;
}

uint64_t sketch_block_generic(const ExactSketch::Row* rows, const float* prefixes, size_t n,
                              const BoundQuery& q, float kth) {
  return sketch_block<sketch_sum_generic>(rows, prefixes, n, q, kth);
}

__attribute__((target("avx2,fma"))) uint64_t sketch_block_avx2(const ExactSketch::Row* rows,
                                                               const float* prefixes, size_t n,
                                                               const BoundQuery& q, float kth) {
  return sketch_block<sketch_sum_avx2>(rows, prefixes, n, q, kth);
}

__attribute__((target("avx512f,avx2,fma"))) uint64_t sketch_block_avx512(
    const ExactSketch::Row* rows, const float* prefixes, size_t n, const BoundQuery& q, float kth) {
  return sketch_block<sketch_sum_avx512>(rows, prefixes, n, q, kth);
}

}  // namespace

SketchBlockFn resolve_sketch_block() {
  switch (SIMD_CAPABILITY()) {
    case SimdCapability::Avx512:
      return sketch_block_avx512;
    case SimdCapability::Avx2:
      return sketch_block_avx2;
    default:
      return sketch_block_generic;
  }
}

}  // namespace lirndb_index

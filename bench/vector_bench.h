// Helpers shared by the vector-index benchmarks: environment numbers, the
// calling thread's CPU time, the peers' 8-lane dot product and row
// normalisation, and the index configuration they measure.
#pragma once

#include <immintrin.h>
#include <time.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "lirndb-index/src/hnsw.h"

namespace lirndb_bench {

inline size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// CPU seconds of the calling thread: on a shared machine the time a thread
// waits for a core is not its cost.
inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Dot product of dim floats (a multiple of 8), one accumulator of 8-lane FMA.
__attribute__((target("avx2,fma"))) inline float dot_avx2(const float* a, const float* b,
                                                          size_t dim) {
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < dim; i += 8)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Scales every row of dim floats to unit length (a zero row stays zero).
inline void normalise_rows(std::vector<float>& rows, size_t dim) {
  for (size_t i = 0; i + dim <= rows.size(); i += dim) {
    double n = 0.0;
    for (size_t j = 0; j < dim; ++j) n += double{rows[i + j]} * rows[i + j];
    const float inv = n > 0.0 ? static_cast<float>(1.0 / std::sqrt(n)) : 0.0f;
    for (size_t j = 0; j < dim; ++j) rows[i + j] *= inv;
  }
}

// The benchmarks' index configuration: the metric, M (2 M on layer 0) and
// ef_construction, the rest as the index defaults them.
inline lirndb_index::HnswConfig hnsw_config(lirndb_index::DistanceMetric metric, size_t m,
                                            size_t ef_construction) {
  lirndb_index::HnswConfig c;
  c.metric = metric;
  c.max_connections = m;
  c.max_connections_layer0 = 2 * m;
  c.ef_construction = ef_construction;
  return c;
}

}  // namespace lirndb_bench

/*
 * Finds the nearest rows by walking them in dense order and computing a full distance only where a
 * cheap lower bound cannot rule the row out. run() drives walk(), which turns each block of up to
 * 64 sketch rows into a bit mask of survivors, queues these in a small ring with their memory
 * prefetched, and later hands them to measure(). measure() feeds a bounded heap, whose worst entry
 * comes back through kth() as the limit for later blocks and re-tests. Heap, ceiling and ring are
 * plain members shared by these steps, so calls on one object must not overlap.
 */
#include "lirndb-index/src/exact_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "lirndb-index/src/hnsw_internal.h"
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
  // A squared norm beyond the f32 range narrows to infinity here; the scan's constructor looks for
  // that and turns bounding off for cosine and dot.
  return {static_cast<float>(std::sqrt(head + tail)), static_cast<float>(std::sqrt(tail)),
          static_cast<float>(head + tail)};
}

namespace {

__attribute__((target("avx2,fma"))) inline float sketch_sum_avx2(const BoundQuery& q,
                                                                 const float* x) {
  // Four loads of 8 floats cover exactly 32 elements. The offsets are written out, so a change of
  // kPrefixDims needs this kernel and the AVX-512 one changed too.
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
  // Folds eight lanes to four, then two, then one.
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
    // The acquire load must come first: only after it reads nonzero may the row's norms and prefix
    // be read, and the short circuit keeps Sum from running on a row still being written.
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

// The scan's rows are bounded from the first kPrefixDims elements and the
// node's tail norm.
static_assert(kPrefixDims == HnswNode::kTailFrom);

namespace {

BoundQuery bound_query(const float* query, size_t dim, DistanceMetric metric) {
  const bool euclidean = metric == DistanceMetric::Euclidean;
  const bool cosine = metric == DistanceMetric::Cosine;
  // The slack grows with the dimension: 128 elements give 128 * 2^-20, about 0.00012. Under cosine
  // with a k-th distance of 0.3, a row is then rejected when its dot bound is below about 0.69988
  // |q| |x|.
  return {query, euclidean, cosine, query_norms(query, dim),
          static_cast<float>(dim) * kSlackPerElement};
}

}  // namespace

// With a 32-element prefix, bounding starts at 64 dimensions. bounded_ is computed from bound_, so
// bound_ must stay declared before it in the class.
PrefixBoundedScan::PrefixBoundedScan(const ExactRows& rows, const float* query, size_t dim,
                                     DistanceMetric metric, F32DistanceFn distance, size_t keep)
    : rows_(rows),
      query_(query),
      dim_(dim),
      distance_(distance),
      keep_(keep),
      bound_(bound_query(query, dim, metric)),
      bounded_(dim >= 2 * kPrefixDims &&
               (bound_.euclidean || (std::isfinite(bound_.norms.norm2) &&
                                     (!bound_.cosine || bound_.norms.norm >= 1e-9f)))),
      sketch_block_(resolve_sketch_block()),
      wide_(rows.widen != nullptr ? dim : 0) {
  best_.reserve(keep + 1);
}

// Serves as the heap's "less", so the front is the farthest candidate kept and sort_heap yields
// nearest first. At equal distances the higher dense number counts as farther and is dropped
// first.
bool PrefixBoundedScan::worse(const FastCandidate& a, const FastCandidate& b) {
  if (total_less(a.distance, b.distance)) return true;
  if (total_less(b.distance, a.distance)) return false;
  return a.dense < b.dense;
}

// Until the heap holds keep_ rows its front is not yet a k-th best, so only the ceiling may
// reject.
float PrefixBoundedScan::kth() const {
  if (best_.size() < keep_) return ceiling_;
  const float heap = best_.front().distance;
  return total_less(heap, ceiling_) ? heap : ceiling_;
}

std::vector<FastCandidate> PrefixBoundedScan::run(float ceiling) {
  ceiling_ = ceiling;
  best_.clear();
  walk();
  // With keep 10 and ceiling 0.5, ending with 9 rows, or with a tenth at 0.6, shows that the
  // ceiling no longer held and may have rejected rows that belong in the result. The heap is
  // emptied first, or the second walk would enter the same rows twice.
  if (std::isfinite(ceiling_) &&
      (best_.size() < keep_ || total_less(ceiling_, best_.front().distance))) {
    ceiling_ = std::numeric_limits<float>::infinity();
    best_.clear();
    walk();
  }
  std::sort_heap(best_.begin(), best_.end(), worse);
  return std::move(best_);
}

void PrefixBoundedScan::measure(const Pending& p) {
  const auto* n = reinterpret_cast<const HnswNode*>(p.slot);
  // The sketch does not record replacement, so this check is what keeps outdated rows out of the
  // heap.
  if (!n->current()) return;
  // An infinite k-th distance rejects nothing: no prefix sum is taken then.
  if (p.row != nullptr) {
    // The limit may have tightened since the block test, as rows queued earlier have been measured
    // meanwhile; a rejection here saves reading the vector.
    const float k = kth();
    if (std::isfinite(k) && sketch_rejects(bound_, *p.row, sketch_sum_generic(bound_, p.prefix), k))
      return;
  }
  // A node's vector slot is its dense number: the vector is in this row.
  const void* stored = p.slot + rows_.vector_offset;
  const float* v = static_cast<const float*>(stored);
  if (rows_.widen != nullptr) {
    rows_.widen(static_cast<const uint16_t*>(stored), wide_.data(), dim_);
    v = wide_.data();
  }
  push_bounded(best_, FastCandidate{distance_(query_, v, dim_), n->dense_id}, keep_, worse);
}

void PrefixBoundedScan::walk() {
  const uint64_t total = rows_.total;
  const size_t stride = rows_.slab->slot_bytes();
  for (unsigned c = 0; c < ChunkedSlab::kMaxChunks && keep_ > 0; ++c) {
    const uint64_t first = ChunkedSlab::chunk_first(c);
    if (first >= total) break;
    const std::byte* chunk = rows_.slab->chunk(c);
    if (chunk == nullptr) continue;
    const uint64_t rows = std::min(ChunkedSlab::chunk_slots(c), total - first);
    // The prefix chunk is mapped before the row chunk, so it is read second.
    const ExactSketch::Row* sketch = bounded_ ? rows_.sketch->chunk(c) : nullptr;
    const float* prefixes = sketch != nullptr ? rows_.sketch->prefix_chunk(c) : nullptr;
    // Without prefixes nothing in this chunk can be bounded, so all its rows go on to be measured.
    if (prefixes == nullptr) sketch = nullptr;
    for (uint64_t base = 0; base < rows; base += 64) {
      // n is 1 to 64, so the mask's shift by 64 - n stays below the word's width. 130 rows make
      // blocks of 64, 64 and 2, the last with mask 0b11.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(64, rows - base));
      // While the heap is not full and there is no ceiling every row is kept
      // (an infinite k-th distance rejects nothing).
      uint64_t kept =
          sketch == nullptr
              ? ~uint64_t{0} >> (64 - n)
              : sketch_block_(sketch + base, prefixes + base * kPrefixDims, n, bound_, kth());
      // Visits the set bits from lowest to highest; kept &= kept - 1 clears the one just handled.
      for (; kept != 0; kept &= kept - 1) {
        const uint64_t r = base + static_cast<uint64_t>(std::countr_zero(kept));
        const ExactSketch::Row* row = nullptr;
        const float* prefix = nullptr;
        // A row kept because it was not ready may have been published since, so the flag is loaded
        // again. If it is still 0, row stays null and measure() goes straight to the full
        // distance.
        if (sketch != nullptr && sketch[r].ready.load(std::memory_order_acquire) != 0) {
          row = sketch + r;
          prefix = prefixes + r * kPrefixDims;
        }
        const std::byte* slot = chunk + r * stride;
        __builtin_prefetch(slot, 0, 3);
        prefetch_lines(slot + rows_.vector_offset, 64 * rows_.vector_lines);
        // The first kLag survivors only fill the ring. After that each newcomer takes the place of
        // the oldest entry, which is measured first, 16 survivors after its prefetch.
        if (queued_ < kLag) {
          ring_[(head_ + queued_++) % kLag] = {slot, row, prefix};
          continue;
        }
        measure(ring_[head_]);
        ring_[head_] = {slot, row, prefix};
        head_ = (head_ + 1) % kLag;
      }
    }
  }
  // Measures what is still queued, oldest first. This leaves queued_ at 0, which a second walk
  // relies on; head_ may stop anywhere, since positions are taken relative to it.
  for (; queued_ > 0; --queued_, head_ = (head_ + 1) % kLag) measure(ring_[head_]);
}

}  // namespace lirndb_index

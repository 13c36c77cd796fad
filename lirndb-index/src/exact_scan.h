// The exact scan of HnswIndex::search_exact, PrefixBoundedScan: every row
// in f32 by the index's own kernel, single-threaded, passing over the rows
// whose prefix bound already lies beyond the k-th best. Here are its row
// bounds, the block kernels that test 64 sketch rows at a time at the
// instruction-set level SIMD_CAPABILITY() reports, and the scan itself,
// which walks the node slab through a narrow reader of what it needs. (The
// index's two other whole-index scans: graph_distance_scan, search's answer
// on small indexes, and search_exact_f64, compensated f64 sums in parallel.)
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "lirndb-index/src/chunked_slab.h"
#include "lirndb-index/src/exact_sketch.h"
#include "lirndb-index/src/scratch_buffers.h"
#include "lirndb-index/src/simd_distance.h"

namespace lirndb_index {

// The exact scan's prefix bounds. From the first kPrefixDims elements of a
// row (and, for cosine and dot, the norm of the rest, HnswNode::tail_norm) a
// lower bound of the row's distance follows; a row whose bound already lies
// beyond the k-th best distance cannot enter the result. The scan reads
// these from the exact sketch (exact_sketch.h), rows in dense order, and
// touches the node slot of a row only when its bound keeps it.
//  - Euclidean: the squared distance over the prefix never exceeds the whole.
//  - Dot: by Cauchy-Schwarz on the rest, q.x <= q_p.x_p + |q_t| |x_t|.
//  - Cosine: the same bound on q.x over |q| |x|, |x|^2 = |x_p|^2 + |x_t|^2.
inline constexpr size_t kPrefixDims = ExactSketch::kPrefix;
static_assert(kPrefixDims % 8 == 0);
// Both the kernel's sums and the bound's are rounded (each within about
// 1e-5 relative for 128 terms, and the k-th distance is squared once more);
// a Euclidean row is rejected only beyond this margin, so rounding can never
// reject a row the full distance would keep, and equal distances are never
// rejected.
inline constexpr float kPrefixSlack = 1.001f;
// Cosine and dot: the kernel's dot product is within about n * 2^-24 of
// |q| |x| of the exact one (and the bound's own sums within less); a row is
// rejected only when its bound exceeds the k-th best by n * 2^-20, times
// |q| |x| for dot, sixteen times that error.
inline constexpr float kSlackPerElement = 0x1p-20f;
// Rows of squared norm outside this range are measured whatever their bound:
// near zero the cosine kernel's zero-norm rule applies, near the top of the
// f32 range its sums overflow.
inline constexpr float kMinRowNorm2 = 1e-18f, kMaxRowNorm2 = 1e30f;

using Lanes = float __attribute__((vector_size(16)));
inline Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float lane_sum(Lanes s) {
  return (s[0] + s[2]) + (s[1] + s[3]);
}

// Squared differences of the first kPrefixDims elements in two four-lane
// sums (the compiler's generic vectors: SSE2 on every x86-64 processor;
// written as a plain loop GCC emits scalar steps).
inline float prefix_l2_squared(const float* a, const float* b) {
  Lanes even{}, odd{};
  for (size_t i = 0; i < kPrefixDims; i += 8) {
    const Lanes d0 = load_lanes(a + i) - load_lanes(b + i);
    const Lanes d1 = load_lanes(a + i + 4) - load_lanes(b + i + 4);
    even += d0 * d0;
    odd += d1 * d1;
  }
  return lane_sum(even + odd);
}

// q_p.x_p and |x_p|^2 over the first kPrefixDims elements, the same way.
inline void prefix_dot_and_norm(const float* q, const float* x, float* dot, float* norm2) {
  Lanes d0{}, d1{}, n0{}, n1{};
  for (size_t i = 0; i < kPrefixDims; i += 8) {
    const Lanes x0 = load_lanes(x + i), x1 = load_lanes(x + i + 4);
    d0 += load_lanes(q + i) * x0;
    d1 += load_lanes(q + i + 4) * x1;
    n0 += x0 * x0;
    n1 += x1 * x1;
  }
  *dot = lane_sum(d0 + d1);
  *norm2 = lane_sum(n0 + n1);
}

// q_p.x_p alone, summed as prefix_dot_and_norm sums it.
inline float prefix_dot(const float* q, const float* x) {
  Lanes d0{}, d1{};
  for (size_t i = 0; i < kPrefixDims; i += 8) {
    d0 += load_lanes(q + i) * load_lanes(x + i);
    d1 += load_lanes(q + i + 4) * load_lanes(x + i + 4);
  }
  return lane_sum(d0 + d1);
}

// The query's side of the cosine and dot bounds.
struct QueryNorms {
  float norm;       // |q|
  float tail_norm;  // |q_t|, the elements from kPrefixDims on
  float norm2;      // |q|^2
};
// |q|, |q_t| and |q|^2 of a query of dim elements, summed in f64.
QueryNorms query_norms(const float* q, size_t dim);

// The norm a sketch row keeps for the cosine and dot bounds: |x| from the
// prefix's squared norm and the tail norm, or NaN where the row is not to be
// bounded (tail norm not known, squared norm outside the range above).
inline float sketch_row_norm(float prefix_norm2, float tail_norm) {
  const float row2 = prefix_norm2 + tail_norm * tail_norm;
  if (!(tail_norm > 0.0f) || !(row2 >= kMinRowNorm2 && row2 <= kMaxRowNorm2))
    return std::numeric_limits<float>::quiet_NaN();
  return std::sqrt(row2);
}

// Whether a row's cosine or dot bound lies beyond kth. With m >= q.x (the
// prefix's dot plus |q_t| |x_t|) and D = |q| |x|:
//  - cosine rejects when 1 - m / D - slack > kth, that is m < c D with
//    c = 1 - slack - kth (D > 0);
//  - dot rejects when -m - kth > slack D.
// |q| is finite (the scan bounds no other query) and |x|^2 at most
// kMaxRowNorm2, so D is finite. NaN anywhere (the row's norm, kth) fails the
// comparison, and such rows are measured.
inline bool angular_rejects(bool cosine, float dot, const ExactSketch::Row& row,
                            const QueryNorms& q, float slack, float kth) {
  const float m = dot + q.tail_norm * row.tail_norm;
  const float d = q.norm * row.row_norm;
  if (cosine) return m < (1.0f - slack - kth) * d;
  return -m - kth > slack * d;
}

// The query's side of one block test: its prefix, norms and the metric.
struct BoundQuery {
  const float* prefix;
  bool euclidean;
  bool cosine;
  QueryNorms norms;
  float slack;
};

// Whether a row's bound, from its prefix sum (squared distance for
// Euclidean, q_p.x_p otherwise), lies beyond kth. NaN fails every
// comparison: such rows are kept.
inline bool sketch_rejects(const BoundQuery& q, const ExactSketch::Row& row, float sum, float kth) {
  if (q.euclidean) return sum > kth * kth * kPrefixSlack;
  return angular_rejects(q.cosine, sum, row, q.norms, q.slack, kth);
}

inline float sketch_sum_generic(const BoundQuery& q, const float* x) {
  return q.euclidean ? prefix_l2_squared(q.prefix, x) : prefix_dot(q.prefix, x);
}

// Bit i of the result is set for each row i of rows[0, n) (n <= 64) that
// must be measured: its entry is not ready, or its bound does not reject it
// against kth (prefixes holds the rows' prefixes, kPrefixDims floats each).
using SketchBlockFn = uint64_t (*)(const ExactSketch::Row* rows, const float* prefixes, size_t n,
                                   const BoundQuery& q, float kth);

// The block test of the level SIMD_CAPABILITY() reports now (AVX-512, AVX2
// with FMA, or the generic vectors below that), resolved once per search so
// that no level is chosen per block. Every level keeps and rejects the same
// rows up to the rounding of its sums, which the slack above covers.
SketchBlockFn resolve_sketch_block();

// What the exact scan reads of an index, and nothing else: node slots by
// dense number (a slot starts with its HnswNode, its stored vector
// vector_offset bytes in), the sketch rows beside them, and how a stored
// vector that is not f32 becomes one. The index makes one per search.
struct ExactRows {
  const ChunkedSlab* slab;
  const ExactSketch* sketch;
  uint64_t total;        // dense numbers [0, total) are walked
  size_t vector_offset;  // bytes from a slot's start to its stored vector
  size_t vector_lines;   // cache lines of a stored vector requested ahead
  // Widens a stored F16 or BF16 vector into out; null when stored as f32,
  // which is then measured in place.
  void (*widen)(const uint16_t* stored, float* out, size_t dim);
};

// One exact search: the `keep` nearest current rows by `distance` (the index's
// kernel on stored vectors), in a bounded heap ordered by distance ascending
// with NaN last and equal distances by ascending dense number. That order is
// total, so the result is the same whatever order the rows reach the heap in.
//
// Rows are walked in dense order, chunk by chunk (sequential memory). A row's
// prefix bound (above) is tested against the k-th best so far, 64 sketch rows
// at a time; a row it keeps is measured kLag kept rows later, its record and
// vector lines requested when it is found so that the misses of several slots
// overlap, and its bound is tested once more against the rows measured in
// between.
//
// Not thread-safe: one scan belongs to the search that made it.
class PrefixBoundedScan {
 public:
  PrefixBoundedScan(const ExactRows& rows, const float* query, size_t dim, DistanceMetric metric,
                    F32DistanceFn distance, size_t keep);

  // Whether the rows' bounds apply to this query: the dimension holds a
  // prefix and a tail, and the query is not one that every row must be
  // measured against (under cosine one below the kernel's zero-norm rule,
  // where every distance is 1; under cosine and dot one with non-finite
  // elements). A ceiling helps only a bounded scan.
  bool bounded() const { return bounded_; }

  // The best rows, nearest first. `ceiling` is a bound on the k-th distance
  // (infinity: none): at most that far lie `keep` current rows, so a row whose
  // bound lies beyond it cannot enter the result. It holds only while those
  // rows stay current: unless the heap ends full within it, one was replaced
  // during the walk, and the rows are walked again without it.
  std::vector<FastCandidate> run(float ceiling);

 private:
  static constexpr size_t kLag = 16;
  struct Pending {
    const std::byte* slot;
    const ExactSketch::Row* row;  // null: no ready sketch entry
    const float* prefix;
  };

  static bool worse(const FastCandidate& a, const FastCandidate& b);
  // The k-th best distance so far, or the ceiling while it is tighter.
  float kth() const;
  void walk();
  void measure(const Pending& p);

  const ExactRows rows_;
  const float* query_;
  const size_t dim_;
  const F32DistanceFn distance_;
  const size_t keep_;
  const BoundQuery bound_;
  const bool bounded_;
  const SketchBlockFn sketch_block_;
  float ceiling_ = std::numeric_limits<float>::infinity();
  std::vector<FastCandidate> best_;  // max-heap under worse(), at most keep_
  std::vector<float> wide_;          // a widened row, when not stored as f32
  Pending ring_[kLag];
  size_t head_ = 0, queued_ = 0;
};

}  // namespace lirndb_index

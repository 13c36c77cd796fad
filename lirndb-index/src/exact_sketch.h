// ExactSketch: a dense copy of each row's leading elements beside the node
// slab, which the exact scan streams to pass over rows that cannot make its
// top k without touching their node slots.
//
// Row d of the sketch describes the node of dense number d: the first
// kPrefix elements of its stored vector as f32, the node's tail norm
// (HnswNode::tail_norm) and the vector's norm. A stored vector never changes after
// its node is published, so a row, once written, stays true for the life of
// the index; whether the node is still current is read from its slot.
//
// Built lazily: nothing is mapped until the first exact search, and each
// later search extends it by the rows stored since. Rows are written under
// `mu` and published by storing 1 into `ready` (release); a reader that sees
// 0 (acquire) must measure the row from its slot. A chunk that does not
// exist yet reads as all rows not ready.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lirndb-core/mutex.h"
#include "lirndb-index/src/chunked_slab.h"

namespace lirndb_index {

struct ExactSketch {
  static constexpr size_t kPrefix = 32;

  // Row d's prefix is prefixes' slot d (two whole cache lines, so that its
  // loads never split a line); the rest of the row is rows' slot d.
  struct Row {
    float tail_norm;  // HnswNode::tail_norm of the row
    float row_norm;   // |x|, NaN where the row's cosine and dot bounds are not used
    std::atomic<uint32_t> ready;
    uint32_t unused;
  };
  static_assert(sizeof(Row) % 16 == 0);

  // Chunk c of each, laid out as the node slab's chunk c (null while
  // unmapped). A ready row's prefix chunk exists.
  const Row* chunk(unsigned c) const { return reinterpret_cast<const Row*>(rows.chunk(c)); }
  const float* prefix_chunk(unsigned c) const {
    return reinterpret_cast<const float*>(prefixes.chunk(c));
  }

  ChunkedSlab rows{sizeof(Row)};
  ChunkedSlab prefixes{kPrefix * sizeof(float)};
  // What the last extension saw (node extent and the index's change
  // counter): while both are unchanged there is nothing new to write, and
  // searches skip the lock.
  std::atomic<uint64_t> seen_extent{0};
  std::atomic<uint64_t> seen_epoch{0};
  lirndb_core::Mutex mu;
  // Rows below `extent` are written, or listed in `holes`: numbers that held
  // no published node when they were passed (being inserted, or never used).
  uint64_t extent ABSL_GUARDED_BY(mu) = 0;
  std::vector<uint32_t> holes ABSL_GUARDED_BY(mu);
};

}  // namespace lirndb_index

// ScratchBuffers: the per-thread working memory of the graph's layer searches
// (visited set over dense numbers, the two priority queues, the output buffer).
// One record lives in each thread (SCRATCH) and is reset, not reallocated, at
// the start of every layer search.
//
// Contracts:
//  - ScratchLease is the only way to reach a thread's record. It resets the
//    record on entry and holds it exclusively until it is destroyed. A nested
//    lease on the same thread (which the index never takes) gets a private
//    temporary record instead of sharing the busy one.
//  - Reset zeroes every visited bit, empties every buffer but the working
//    arrays named below, and keeps all capacities; the visited set never
//    shrinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "lirndb-index/src/internal_id.h"

namespace lirndb_index {

// A candidate of the dense-number searches: distance to the query and node.
struct FastCandidate {
  float distance;
  InternalId dense;
};

// Bit set over dense numbers. Bit i is bit i mod 64 of word i / 64.
class VisitedSet {
 public:
  static constexpr size_t kInitialWords = 256;  // 16384 bits

  VisitedSet() : words_(kInitialWords, 0) { touched_.reserve(kTouchedLimit); }

  size_t size_bits() const { return words_.size() * 64; }
  size_t size_words() const { return words_.size(); }

  // Sets bit i (growing the set to floor((i + 64) / 64) words when i is beyond
  // it) and returns whether it was set before.
  bool test_and_set(uint64_t i) {
    const uint64_t w = i >> 6;
    if (w >= words_.size()) grow(w + 1);
    const uint64_t mask = uint64_t{1} << (i & 63);
    uint64_t& word = words_[w];
    if (word & mask) return true;
    if (word == 0 && touched_.size() < kTouchedLimit) touched_.push_back(static_cast<uint32_t>(w));
    if (word == 0 && touched_.size() >= kTouchedLimit) all_dirty_ = true;
    word |= mask;
    return false;
  }
  bool test(uint64_t i) const {
    const uint64_t w = i >> 6;
    return w < words_.size() && (words_[w] >> (i & 63) & 1);
  }
  // Zeroes every word. Only words that were written since the last reset are
  // touched unless too many were.
  void reset();

 private:
  static constexpr size_t kTouchedLimit = 4096;
  // Out of line and cold, so that test_and_set stays small enough to inline
  // into the layer searches' inner loops.
  [[gnu::noinline, gnu::cold]] void grow(uint64_t words);

  std::vector<uint64_t> words_;
  std::vector<uint32_t> touched_;  // words made non-zero since the last reset
  bool all_dirty_ = false;
};

struct ScratchBuffers {
  using IdDistance = std::pair<VectorId, float>;

  ScratchBuffers();

  // Empties everything a layer search reads; keeps every capacity.
  void reset();

  VisitedSet visited;
  std::vector<IdDistance> candidates;    // nearest-first queue of id-based searches
  std::vector<IdDistance> layer_output;  // output buffer of id-based searches
  std::vector<IdDistance> results;       // farthest-first heap of id-based searches
  std::vector<IdDistance> spare_pairs;
  std::vector<uint32_t> spare_ids;
  std::vector<uint32_t> spare_values;
  std::vector<FastCandidate> fast_candidates;  // nearest-first queue
  std::vector<FastCandidate> fast_results;     // farthest-first heap
  absl::InlinedVector<uint32_t, 64> neighbor_buffer;
  // Per expansion of a layer search: the neighbours still to be measured,
  // their vectors and distances. Working arrays: sized on use, kept (not
  // emptied) by reset, their contents meaningless between expansions.
  std::vector<uint32_t> fresh_ids;
  std::vector<const float*> fresh_vectors;
  std::vector<float> fresh_distances;
  absl::flat_hash_map<uint64_t, float> distance_cache;
  // Working f32 copies of stored 16-bit vectors (distance computations).
  std::vector<float> convert_buffer;
};

// Exclusive, reset access to the calling thread's ScratchBuffers.
class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  ScratchBuffers& operator*() const { return *buffers_; }
  ScratchBuffers* operator->() const { return buffers_; }

 private:
  ScratchBuffers* buffers_;
  bool owns_thread_record_;
};

}  // namespace lirndb_index

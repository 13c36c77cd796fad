/*
 * Empties and lends out the working memory of layer searches. A lease takes the calling thread's
 * record when it is free, otherwise a heap-allocated one, and resets it before use. The in_use
 * flag alone decides between the two, and the visited set remembers which words to zero.
 */
#include "lirndb-index/src/scratch_buffers.h"

#include <algorithm>
#include <memory>

namespace lirndb_index {

void VisitedSet::grow(uint64_t words) {
  words_.resize(words, 0);
}

void VisitedSet::reset() {
  // The 4096th word touched since the last reset already sets all_dirty_, and the whole array is
  // then filled.
  if (all_dirty_) {
    std::fill(words_.begin(), words_.end(), 0);
  } else {
    for (uint32_t w : touched_) words_[w] = 0;
  }
  touched_.clear();
  all_dirty_ = false;
}

ScratchBuffers::ScratchBuffers() {
  candidates.reserve(256);
  layer_output.reserve(128);
  results.reserve(256);
  spare_pairs.reserve(256);
  spare_ids.reserve(1024);
  spare_values.reserve(1536);
  fast_candidates.reserve(256);
  fast_results.reserve(256);
  distance_cache.reserve(1792);
}

void ScratchBuffers::reset() {
  visited.reset();
  candidates.clear();
  layer_output.clear();
  results.clear();
  spare_pairs.clear();
  spare_ids.clear();
  spare_values.clear();
  fast_candidates.clear();
  fast_results.clear();
  neighbor_buffer.clear();
  if (!distance_cache.empty()) distance_cache.clear();
}

namespace {

struct ThreadScratch {
  ScratchBuffers buffers;
  bool in_use = false;
};

ThreadScratch& thread_scratch() {
  thread_local ThreadScratch scratch;  // SCRATCH: created on first use, freed at thread exit
  return scratch;
}

}  // namespace

ScratchLease::ScratchLease() {
  ThreadScratch& t = thread_scratch();
  if (!t.in_use) {
    t.in_use = true;
    buffers_ = &t.buffers;
    owns_thread_record_ = true;
  } else {
    buffers_ = new ScratchBuffers();
    owns_thread_record_ = false;
  }
  buffers_->reset();
}

ScratchLease::~ScratchLease() {
  if (owns_thread_record_) {
    // Clears the calling thread's flag, so destroy a lease on its own thread.
    thread_scratch().in_use = false;
  } else {
    delete buffers_;
  }
}

}  // namespace lirndb_index

// The index handle of the C interface and the helpers every hnsw_ export
// shares: the boundary shared with the database exports (fault boundary,
// float input, count result, overflow-checked multiply) and copying hits out.
//
// Barrier rule: every export runs its work inside guarded() with its failure
// value, so nothing thrown inside the index (an allocation failure, a
// violated internal limit) reaches the host.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lirndb-core/ffi_boundary.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb_hnsw.h"

// The heap cell behind an HnswHandle*: exactly one reference to the index.
// Operations copy the reference for their run, so the index outlives a
// hnsw_free that a host issues while they still run on other handles.
struct HnswHandle {
  std::shared_ptr<lirndb_index::HnswIndex> index;
};

namespace lirndb_index::ffi {

// The handle's index, or null for a null handle.
inline std::shared_ptr<HnswIndex> index_of(const HnswHandle* handle) {
  return handle == nullptr ? nullptr : handle->index;
}

using lirndb_core::ffi::checked_mul;
using lirndb_core::ffi::count_result;
using lirndb_core::ffi::FloatInput;
using lirndb_core::ffi::guarded;
using lirndb_core::ffi::guarded_void;

// Writes min(k, hits) hits into out and their number into *out_count. Only
// the three fields are written, never the padding.
inline void copy_hits(const std::vector<SearchHit>& hits, uint64_t k, HnswSearchResult* out,
                      uint64_t* out_count) {
  const uint64_t n = hits.size() < k ? hits.size() : k;
  for (uint64_t i = 0; i < n; ++i) {
    out[i].id_lo = vector_id_low(hits[i].id);
    out[i].id_hi = vector_id_high(hits[i].id);
    out[i].distance = hits[i].distance;
  }
  *out_count = n;
}

}  // namespace lirndb_index::ffi

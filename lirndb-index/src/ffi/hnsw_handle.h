// The index handle of the C interface and the helpers every hnsw_ export
// shares: reading the caller's float buffers, copying hits out, and turning
// counts into the int32 results of the interface.
//
// Barrier rule: every export runs its work inside try { } catch (...) and
// returns its failure value from the catch, so nothing thrown inside the
// index (an allocation failure, a violated internal limit) reaches the host.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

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

// n * m, or false when the product does not fit in uint64_t.
inline bool checked_mul(uint64_t n, uint64_t m, uint64_t* out) {
  return !__builtin_mul_overflow(n, m, out);
}

// A view of `count` caller floats. Buffers that are not aligned for float are
// copied first, so the index only ever reads floats through aligned
// pointers. `count` must describe memory the caller owns.
class FloatInput {
 public:
  FloatInput(const float* data, uint64_t count) {
    if (reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
      view_ = std::span<const float>(data, count);
    } else {
      copy_.resize(count);
      std::memcpy(copy_.data(), data, count * sizeof(float));
      view_ = copy_;
    }
  }
  FloatInput(const FloatInput&) = delete;
  FloatInput& operator=(const FloatInput&) = delete;

  std::span<const float> span() const { return view_; }

 private:
  std::vector<float> copy_;
  std::span<const float> view_;
};

// A count as the interface's int32 result. Counts past INT32_MAX are reported
// as INT32_MAX: they must not read as -1 (failure) or wrap to a small number.
inline int32_t count_result(uint64_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(n > kMax ? kMax : n);
}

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

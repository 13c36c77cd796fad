// hnsw_ exports: handle lifecycle, single inserts, settings and the flat cache. Each export
// checks its pointers, calls one HnswIndex operation and turns the outcome
// into the C result; error texts of the index are not passed on.
#include <cstddef>
#include <vector>

#include "lirndb-index/src/ffi/hnsw_handle.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb_hnsw.h"

static_assert(sizeof(HnswSearchResult) == 24 && alignof(HnswSearchResult) == 8);
static_assert(offsetof(HnswSearchResult, id_lo) == 0 && offsetof(HnswSearchResult, id_hi) == 8 &&
              offsetof(HnswSearchResult, distance) == 16);

using lirndb_index::HnswConfig;
using lirndb_index::HnswIndex;
using lirndb_index::kDefaultLevelMultiplier;
using lirndb_index::make_vector_id;
using lirndb_index::ffi::guarded;
using lirndb_index::ffi::guarded_void;
using lirndb_index::ffi::index_of;

extern "C" {

LIRNDB_EXPORT HnswHandle* hnsw_new(uint64_t dimension, uint64_t m, uint64_t ef_construction) {
  return guarded<HnswHandle*>(nullptr, [&]() -> HnswHandle* {
    // An index of no dimension, or of more than a node can hold, would
    // refuse every insert.
    if (dimension == 0 || dimension > HnswIndex::kMaxDimension) return nullptr;
    HnswConfig config;  // cosine, f32, normalised vectors, PQ off
    config.max_connections = m == 0 ? 32 : m;
    config.max_connections_layer0 = 64;  // whatever m is
    config.ef_construction = ef_construction == 0 ? 256 : ef_construction;
    config.ef_search = 500;
    config.level_multiplier = kDefaultLevelMultiplier;  // whatever m is
    return new HnswHandle{std::make_shared<HnswIndex>(dimension, config)};
  });
}

LIRNDB_EXPORT void hnsw_free(HnswHandle* handle) {
  if (handle == nullptr) return;
  // The index is released inside the boundary; the cell is freed whatever
  // its release did.
  guarded_void([&] { handle->index.reset(); });
  delete handle;
}

LIRNDB_EXPORT int32_t hnsw_insert(HnswHandle* handle, uint64_t id_lo, uint64_t id_hi,
                                  const float* vector, uint64_t len) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    auto index = index_of(handle);
    if (index == nullptr || vector == nullptr) return -1;
    // The index refuses any other length; checking first spares a copy of
    // a length the caller may have got wrong by orders of magnitude.
    if (len != index->dimension()) return -1;
    lirndb_index::ffi::FloatInput in(vector, len);
    std::vector<float> copy(in.span().begin(), in.span().end());
    return index->insert(make_vector_id(id_hi, id_lo), std::move(copy)).ok() ? 0 : -1;
  });
}

LIRNDB_EXPORT int32_t hnsw_insert_flat(HnswHandle* handle, uint64_t id_lo, uint64_t id_hi,
                                       const float* vector, uint64_t len) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    auto index = index_of(handle);
    if (index == nullptr || vector == nullptr) return -1;
    if (len != index->dimension()) return -1;  // refused before any copy
    lirndb_index::ffi::FloatInput in(vector, len);
    return index->insert_one_from_slice(make_vector_id(id_hi, id_lo), in.span()).ok() ? 0 : -1;
  });
}

LIRNDB_EXPORT int32_t hnsw_build_flat_cache(HnswHandle* handle) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    auto index = index_of(handle);
    if (index == nullptr) return -1;
    // The cache holds at least 2 * max_connections u32 slots per dense number; a
    // table whose size overflows cannot be built.
    uint64_t stride = 0, slots = 0, bytes = 0;
    if (!lirndb_index::ffi::checked_mul(index->config().max_connections, 2, &stride) ||
        !lirndb_index::ffi::checked_mul(index->node_extent(), stride, &slots) ||
        !lirndb_index::ffi::checked_mul(slots, sizeof(uint32_t), &bytes))
      return -1;
    return index->build_flat_neighbor_cache() ? 0 : -1;
  });
}

LIRNDB_EXPORT uint64_t hnsw_len(HnswHandle* handle) {
  return guarded<uint64_t>(0, [&]() -> uint64_t {
    auto index = index_of(handle);
    return index == nullptr ? 0 : index->len();
  });
}

LIRNDB_EXPORT uint64_t hnsw_dimension(HnswHandle* handle) {
  return guarded<uint64_t>(0, [&]() -> uint64_t {
    auto index = index_of(handle);
    return index == nullptr ? 0 : index->dimension();
  });
}

LIRNDB_EXPORT uint64_t hnsw_get_ef_search(HnswHandle* handle) {
  return guarded<uint64_t>(0, [&]() -> uint64_t {
    auto index = index_of(handle);
    return index == nullptr ? 0 : index->ef_search();
  });
}

LIRNDB_EXPORT int32_t hnsw_set_ef_search(HnswHandle* handle, uint64_t ef) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    auto index = index_of(handle);
    if (index == nullptr || ef == 0) return -1;
    index->set_ef_search(ef);
    return 0;
  });
}

}  // extern "C"

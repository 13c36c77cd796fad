// hnsw_ search exports: the query is passed to the index as a view (copied
// only when misaligned); hits are copied into the caller's array.
#include "lirndb-index/src/ffi/hnsw_handle.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb_hnsw.h"

namespace {

using lirndb_index::HnswIndex;
using lirndb_index::IndexResult;
using lirndb_index::SearchHit;
using lirndb_index::ffi::guarded;

using Hits = IndexResult<std::vector<SearchHit>>;

// The common body of the search exports: checks, the search, the copy-out.
template <class Search>
int32_t run_search(HnswHandle* handle, const float* query, uint64_t query_len, uint64_t k,
                   HnswSearchResult* out, uint64_t* out_count, Search search) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    auto index = lirndb_index::ffi::index_of(handle);
    if (index == nullptr || query == nullptr || out == nullptr || out_count == nullptr) return -1;
    // A wrong length is refused by the search itself; it is checked here
    // first so that a misaligned query of absurd length is never copied.
    if (query_len != index->dimension()) return -1;
    lirndb_index::ffi::FloatInput q(query, query_len);
    Hits hits = search(*index, q.span(), k);
    if (!hits.ok()) return -1;
    lirndb_index::ffi::copy_hits(*hits, k, out, out_count);
    return 0;
  });
}

}  // namespace

extern "C" {

LIRNDB_EXPORT int32_t hnsw_search(HnswHandle* handle, const float* query, uint64_t query_len,
                                  uint64_t k, HnswSearchResult* out, uint64_t* out_count) {
  return run_search(
      handle, query, query_len, k, out, out_count,
      [](const HnswIndex& i, std::span<const float> q, uint64_t n) { return i.search(q, n); });
}

LIRNDB_EXPORT int32_t hnsw_search_exact(HnswHandle* handle, const float* query, uint64_t query_len,
                                        uint64_t k, HnswSearchResult* out, uint64_t* out_count) {
  return run_search(handle, query, query_len, k, out, out_count,
                    [](const HnswIndex& i, std::span<const float> q, uint64_t n) {
                      return i.search_exact(q, n);
                    });
}

LIRNDB_EXPORT int32_t hnsw_search_exact_f64(HnswHandle* handle, const float* query,
                                            uint64_t query_len, uint64_t k, HnswSearchResult* out,
                                            uint64_t* out_count) {
  return run_search(handle, query, query_len, k, out, out_count,
                    [](const HnswIndex& i, std::span<const float> q, uint64_t n) {
                      return i.search_exact_f64(q, n);
                    });
}

LIRNDB_EXPORT int32_t hnsw_search_fast(HnswHandle* handle, const float* query, uint64_t query_len,
                                       uint64_t k, HnswSearchResult* out, uint64_t* out_count) {
  return run_search(
      handle, query, query_len, k, out, out_count,
      [](const HnswIndex& i, std::span<const float> q, uint64_t n) { return i.search_fast(q, n); });
}

LIRNDB_EXPORT int32_t hnsw_search_ultra(HnswHandle* handle, const float* query, uint64_t query_len,
                                        uint64_t k, HnswSearchResult* out, uint64_t* out_count) {
  // search_ultra is search_fast until the flat cache has been built.
  return run_search(handle, query, query_len, k, out, out_count,
                    [](const HnswIndex& i, std::span<const float> q, uint64_t n) {
                      return i.search_ultra(q, n);
                    });
}

}  // extern "C"

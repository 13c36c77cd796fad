// hnsw_ Arrow IPC exports: a whole Arrow IPC stream inserted batch by batch
// through HnswIndex::insert_batch_contiguous. Failures are reported on
// standard error only; no error text is kept for the caller.
#include <cstdio>
#include <string>
#include <vector>

#include "lirndb-core/stderr_sink.h"
#include "lirndb-index/src/arrow_ipc.h"
#include "lirndb-index/src/ffi/hnsw_handle.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb_hnsw.h"

using lirndb_index::ffi::guarded;

extern "C" {

LIRNDB_EXPORT int32_t hnsw_insert_arrow_ipc(HnswHandle* handle, const uint8_t* data, uint64_t len) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    auto index = lirndb_index::ffi::index_of(handle);
    if (index == nullptr || data == nullptr || len == 0) return -1;
    auto sink =
        [&](const lirndb_index::ArrowVectorBatch& b) -> lirndb_index::IndexResult<uint64_t> {
      // Only the ids are widened; the floats are passed as a view of the
      // decoded buffer (copied by the reader when it was misaligned).
      std::vector<lirndb_index::VectorId> ids(b.rows);
      for (uint64_t r = 0; r < b.rows; ++r) ids[r] = lirndb_index::VectorId{b.id(r)};
      return index->insert_batch_contiguous(ids, std::span<const float>(b.values, b.value_count),
                                            b.list_size);
    };
    const lirndb_index::ArrowIngestResult r = lirndb_index::ingest_arrow_ipc(
        std::span<const uint8_t>(data, len), index->dimension(), sink);
    if (r.ok()) return lirndb_index::ffi::count_result(r.count());
    const std::string line = "[LirnDB Arrow IPC Error] " + r.error().message() + "\n";
    lirndb_core::write_stderr(line);
    return -1;
  });
}

LIRNDB_EXPORT const char* hnsw_arrow_ipc_last_error(void) {
  return nullptr;
}

}  // extern "C"

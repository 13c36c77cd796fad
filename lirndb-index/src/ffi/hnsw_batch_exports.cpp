// hnsw_ batch exports: count vectors of dim floats, back to back, under uint64
// ids (high half 0), through HnswIndex::insert_batch_contiguous, or vector by
// vector through HnswIndex::insert in batch safe mode.
#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lirndb-index/src/batch_safe_mode.h"
#include "lirndb-index/src/ffi/hnsw_handle.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/profiling.h"
#include "lirndb_hnsw.h"

namespace {

using lirndb_index::HnswIndex;
using lirndb_index::Timer;
using lirndb_index::VectorId;
using lirndb_index::ffi::guarded;

// The safe-mode loop: each vector copied and inserted on its own; failures
// (running out of memory for the copy among them) are skipped, so the count
// is of the vectors the index holds. Vectors of the wrong width are refused
// by the index without being copied.
int32_t insert_one_by_one(HnswIndex& index, const uint64_t* ids, std::span<const float> values,
                          uint64_t count, uint64_t dim) {
  uint64_t inserted = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (dim != index.dimension()) continue;  // insert() would refuse it
    const float* v = values.data() + i * dim;
    try {
      if (index.insert(VectorId{ids[i]}, std::vector<float>(v, v + dim)).ok()) ++inserted;
    } catch (const std::bad_alloc&) {
    }
  }
  return lirndb_index::ffi::count_result(inserted);
}

// Nanoseconds since t, saturating.
uint64_t ns_since(std::chrono::steady_clock::time_point t) {
  const auto d = std::chrono::steady_clock::now() - t;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// The argument checks of both batch exports: the handle's index, with
// *floats = count * dim, or null when a pointer is null, count is 0 or the
// product overflows.
std::shared_ptr<HnswIndex> checked_batch(const HnswHandle* handle, const uint64_t* ids,
                                         const float* vectors, uint64_t count, uint64_t dim,
                                         uint64_t* floats) {
  if (ids == nullptr || vectors == nullptr || count == 0) return nullptr;
  if (!lirndb_index::ffi::checked_mul(count, dim, floats)) return nullptr;
  return lirndb_index::ffi::index_of(handle);
}

int32_t batch_result(const lirndb_index::IndexResult<uint64_t>& r) {
  return r.ok() ? lirndb_index::ffi::count_result(*r) : -1;
}

}  // namespace

extern "C" {

LIRNDB_EXPORT int32_t hnsw_insert_batch(HnswHandle* handle, const uint64_t* ids,
                                        const float* vectors, uint64_t count, uint64_t dim) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    uint64_t floats = 0;
    auto index = checked_batch(handle, ids, vectors, count, dim, &floats);
    if (index == nullptr) return -1;

    std::optional<std::chrono::steady_clock::time_point> started;
    if (lirndb_index::profiling_enabled()) started = std::chrono::steady_clock::now();
    auto record_total = [&] {
      if (started)
        lirndb_index::profile_collector().record_span_with_count(
            "ffi.hnsw_insert_batch.total", ns_since(*started), ns_since(*started), count);
    };

    std::optional<Timer> slice;
    if (lirndb_index::profiling_enabled()) slice = Timer::start("ffi.slice_from_raw");
    const std::span<const uint64_t> id_view(ids, count);
    // The width is checked before the floats are copied (a misaligned buffer
    // is): a batch of the wrong width is never read.
    const bool width_ok = dim == index->dimension();
    std::optional<lirndb_index::ffi::FloatInput> values;
    if (width_ok) values.emplace(vectors, floats);
    if (slice) std::move(*slice).stop_with_count(1);

    // Safe mode skips vectors of the wrong width one by one: none inserted.
    if (lirndb_index::batch_safe_mode_on())
      return width_ok ? insert_one_by_one(*index, id_view.data(), values->span(), count, dim) : 0;

    if (!width_ok) {
      record_total();
      return -1;
    }

    std::optional<Timer> span;
    if (lirndb_index::profiling_enabled())
      span = Timer::start(fmt::format("ffi.{}", "id_conversion"));
    std::vector<VectorId> wide(id_view.begin(), id_view.end());
    if (span) std::move(*span).stop_with_count(count);

    span.reset();
    if (lirndb_index::profiling_enabled())
      span = Timer::start(fmt::format("ffi.{}", "insert_batch"));
    auto r = index->insert_batch_contiguous(wide, values->span(), dim);
    if (span) std::move(*span).stop_with_count(count);

    record_total();
    return batch_result(r);
  });
}

LIRNDB_EXPORT int32_t hnsw_insert_batch_flat(HnswHandle* handle, const uint64_t* ids,
                                             const float* vectors, uint64_t count, uint64_t dim) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    uint64_t floats = 0;
    auto index = checked_batch(handle, ids, vectors, count, dim, &floats);
    if (index == nullptr) return -1;
    // Checked before the floats are copied, as in hnsw_insert_batch.
    if (dim != index->dimension()) return lirndb_index::batch_safe_mode_on() ? 0 : -1;
    lirndb_index::ffi::FloatInput values(vectors, floats);
    if (lirndb_index::batch_safe_mode_on())
      return insert_one_by_one(*index, ids, values.span(), count, dim);

    // Batches of up to 256 widen their ids on the stack.
    constexpr uint64_t kStackIds = 256;
    std::array<VectorId, kStackIds> stack_ids;
    std::vector<VectorId> heap_ids;
    std::span<VectorId> wide;
    if (count <= kStackIds) {
      wide = std::span<VectorId>(stack_ids.data(), count);
    } else {
      heap_ids.resize(count);
      wide = heap_ids;
    }
    for (uint64_t i = 0; i < count; ++i) wide[i] = VectorId{ids[i]};
    return batch_result(index->insert_batch_contiguous(wide, values.span(), dim));
  });
}

}  // extern "C"

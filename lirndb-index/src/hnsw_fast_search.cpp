// HnswIndex: the scratch-buffer searches on dense numbers. They read raw f32
// vectors with the metric's own distance, keep their queues in the thread's
// ScratchBuffers and map numbers to ids only for the final results. Layer 0
// can be searched over the flat neighbour cache instead of the lists.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <tuple>

#include <fmt/format.h>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/hnsw_internal.h"

namespace lirndb_index {

namespace {

constexpr uint32_t kNoNeighbour = 0xFFFFFFFFu;

}  // namespace

// expand(p, buffer) returns p's neighbours (possibly in buffer), or an empty
// span when p is not to be expanded; prefetch(p) asks for the memory
// expand(p) will read.
template <class Expand, class Prefetch>
CandidateList HnswIndex::fast_layer_search(const float* query,
                                           std::span<const FastCandidate> entries, size_t ef,
                                           Expand&& expand, Prefetch&& prefetch) const {
  CandidateList out;
  if (ef == 0 || entries.empty()) return out;
  LayerSearchFrame frame(entries, ef, std::max(storage_layer0_, cap_upper_), kNoInternalId,
                         [](InternalId) { return true; });
  auto& candidates = frame.candidates;
  const bool f32 = precision_ == Precision::F32;
  const uint32_t vector_lines = vector_request_lines(vector_bytes_);

  FastCandidate current;
  while (frame.next(current)) {
    // The next candidate's list is fetched while this one's neighbours are
    // measured.
    if (!candidates.empty()) prefetch(candidates.front().dense);
    const std::span<const InternalId> ids = expand(current.dense, frame.ids);
    if (!f32) continue;  // only f32 vectors are compared here
    // Listed neighbours are published nodes whose vectors are written, and a
    // node's vector slot is its dense number: the vector is read without the
    // node record.
    measure_and_admit(
        ids.data(), static_cast<uint32_t>(ids.size()), *frame.scratch, ef,
        [&](InternalId d) { return reinterpret_cast<const float*>(vector_at(d)); },
        [&](const float* v) { return f32_distance(query, v); },
        [&](InternalId d) {
          // A new nearest candidate is the next one expanded: fetch its list.
          if (candidates.front().dense == d) prefetch(d);
        },
        vector_lines);
  }
  frame.finish(out);
  return out;
}

CandidateList HnswIndex::search_layer_with_scratch(std::span<const float> query,
                                                   std::span<const FastCandidate> entries,
                                                   size_t ef, uint32_t layer) const {
  if (query.size() != dimension_) return {};
  return fast_layer_search(
      query.data(), entries, ef,
      [&](InternalId p, InternalId* buffer) -> std::span<const InternalId> {
        const HnswNode* n = node(p);
        if (n == nullptr || layer > n->level) return {};
        return {buffer, neighbors(*n, layer).read(buffer)};
      },
      [&](InternalId p) { prefetch_node(p, layer); });
}

CandidateList HnswIndex::search_layer0_flat_cache(std::span<const float> query,
                                                  std::span<const FastCandidate> entries, size_t ef,
                                                  uint64_t stride,
                                                  std::span<const uint32_t> cache) const {
  if (query.size() != dimension_) return {};
  const uint64_t rows = stride == 0 ? 0 : cache.size() / stride;
  return fast_layer_search(
      query.data(), entries, ef,
      [&](InternalId p, InternalId*) -> std::span<const InternalId> {
        if (uint64_t{p} >= rows) return {};
        const uint32_t* row = cache.data() + uint64_t{p} * stride;
        size_t len = 0;
        while (len < stride && row[len] != kNoNeighbour) ++len;
        return {row, len};
      },
      [&](InternalId p) {
        // The whole row: its length is only known once it is read.
        if (uint64_t{p} >= rows) return;
        prefetch_lines(cache.data() + uint64_t{p} * stride,
                       static_cast<size_t>(stride) * sizeof(uint32_t));
      });
}

std::vector<SearchHit> HnswIndex::fast_candidates_to_results(
    std::span<const FastCandidate> candidates, uint64_t k, TieOrder ties) const {
  std::vector<SearchHit> hits;
  hits.reserve(static_cast<size_t>(std::min<uint64_t>(k, candidates.size())));
  for (const FastCandidate& c : candidates) {
    if (hits.size() >= k) break;
    const HnswNode* n = node(c.dense);
    if (n == nullptr || n->superseded()) continue;
    const bool seen =
        std::any_of(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.id == n->id; });
    if (!seen) hits.push_back({n->id, c.distance});
  }
  if (ties == TieOrder::kDescendingId) {
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
      if (total_less(a.distance, b.distance)) return true;
      if (total_less(b.distance, a.distance)) return false;
      return a.id > b.id;
    });
  }
  return hits;
}

IndexResult<std::vector<SearchHit>> HnswIndex::search_fast(std::span<const float> query,
                                                           uint64_t k) const {
  return search_fast_impl(query, k, nullptr, 0);
}

IndexResult<std::vector<SearchHit>> HnswIndex::search_ultra(std::span<const float> query,
                                                            uint64_t k) const {
  std::shared_ptr<const std::vector<uint32_t>> cache;
  uint64_t stride = 0;
  if (flat_cache_ready()) std::tie(cache, stride) = flat_snapshot();
  return search_fast_impl(query, k, cache.get(), stride);
}

IndexResult<std::vector<SearchHit>> HnswIndex::search_fast_impl(std::span<const float> query,
                                                                uint64_t k,
                                                                const std::vector<uint32_t>* cache,
                                                                uint64_t stride) const {
  if (query.size() != dimension_)
    return IndexError{
        fmt::format("Query dimension mismatch: expected {}, got {}", dimension_, query.size())};
  try {
    std::vector<SearchHit> hits;
    const uint64_t word = entry_point_word();
    if ((word & kEntryPresent) == 0) return hits;
    const InternalId entry = static_cast<InternalId>(word & 0xFFFFFFFFu);
    if (entry == kNoInternalId) return hits;
    const HnswNode* e = node(entry);
    if (e == nullptr) return IndexError{"Entry point not found in dense array"};
    const void* data = precision_ == Precision::F32 ? vector_at(e->vector_slot) : nullptr;
    if (data == nullptr) return IndexError{"Vector not found"};
    if (k == 0) return hits;

    float d0 = f32_distance(query.data(), static_cast<const float*>(data));
    if (std::isnan(d0)) d0 = std::numeric_limits<float>::infinity();
    CandidateList current{{d0, entry}};
    for (uint32_t l = static_cast<uint32_t>((word >> 56) & 0x7F); l >= 1; --l) {
      CandidateList next = search_layer_with_scratch(query, current, 1, l);
      if (!next.empty()) current.swap(next);
    }
    const size_t ef = static_cast<size_t>(std::max(ef_search(), k));
    const CandidateList last = cache != nullptr
                                   ? search_layer0_flat_cache(query, current, ef, stride, *cache)
                                   : search_layer_with_scratch(query, current, ef, 0);
    return fast_candidates_to_results(last, k);
  } catch (const std::bad_alloc&) {
    return IndexError{"Out of memory: search"};
  }
}

}  // namespace lirndb_index

// Helpers shared by the translation units of HnswIndex; not part of its API.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/metrics.h"

namespace lirndb_index {

// The widest a search's descent goes on layer 1 (it is greedy above).
inline constexpr size_t kLayerOneWidth = 5;

// Total order on f32 distances: numbers ascending, NaN after every number.
inline bool total_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Heap orders of the layer searches, total because graph distances are never
// NaN (NaN is mapped to +infinity before it reaches a heap).
//  nearest-first: smaller distance first; among equals the larger number.
//  farthest-first: larger distance first; among equals the smaller number.
struct NearestFirst {  // std heap comparator: top = nearest
  bool operator()(const FastCandidate& a, const FastCandidate& b) const {
    return a.distance > b.distance || (a.distance == b.distance && a.dense < b.dense);
  }
};
struct FarthestFirst {  // std heap comparator: top = farthest
  bool operator()(const FastCandidate& a, const FastCandidate& b) const {
    return a.distance < b.distance || (a.distance == b.distance && a.dense > b.dense);
  }
};

// Keeps the k smallest under `less` in a max-heap of at most k entries.
template <class T, class Less>
void push_bounded(std::vector<T>& heap, const T& item, size_t k, Less less) {
  if (k == 0) return;
  if (heap.size() < k) {
    heap.push_back(item);
    std::push_heap(heap.begin(), heap.end(), less);
  } else if (less(item, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), less);
    heap.back() = item;
    std::push_heap(heap.begin(), heap.end(), less);
  }
}

// Puts c in place of the top of a std heap under `less` (top = greatest), in
// one sift-down: the heap then holds its old entries without the top, and c.
template <class Less>
inline void replace_heap_top(std::vector<FastCandidate>& heap, const FastCandidate& c, Less less) {
  FastCandidate* h = heap.data();
  const size_t n = heap.size();
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && less(h[child], h[child + 1])) ++child;
    if (!less(c, h[child])) break;
    h[i] = h[child];
    i = child;
  }
  h[i] = c;
}

// Pushes c into both heaps of a layer search; results keeps its ef nearest.
// A full results heap drops its farthest entry for c when c is nearer (the
// order is total: distances never NaN, dense numbers distinct within one
// search) and leaves c out otherwise, which is what pushing c and dropping
// the farthest of ef + 1 would leave, in one sift instead of a push and a
// pop. Inlined into the layer searches' loops: as a call it took 7 % of the
// linking profile.
[[gnu::always_inline]] inline void admit_candidate(std::vector<FastCandidate>& candidates,
                                                   std::vector<FastCandidate>& results,
                                                   const FastCandidate& c, size_t ef) {
  candidates.push_back(c);
  std::push_heap(candidates.begin(), candidates.end(), NearestFirst{});
  if (results.size() < ef) {
    results.push_back(c);
    std::push_heap(results.begin(), results.end(), FarthestFirst{});
  } else if (ef > 0 && FarthestFirst{}(c, results.front())) {
    replace_heap_top(results, c, FarthestFirst{});
  }
}

// What both best-first layer searches (search_layer, fast_layer_search) do
// before their loops, which stay apart, and after them. Made, it holds the
// thread's scratch (reset), with `exclude` (unless kNoInternalId) marked
// visited, each entry that admissible(dense) allows admitted once (a NaN
// distance as +infinity; an entry it refuses is not marked visited), and
// the neighbour buffer sized for `room` ids. The searches take candidates
// with next() and read and change candidates, results and the scratch
// directly.
struct LayerSearchFrame {
  template <class Admissible>
  LayerSearchFrame(std::span<const FastCandidate> entries, size_t ef, uint32_t room,
                   InternalId exclude, Admissible&& admissible)
      : ef(ef) {
    VisitedSet& visited = scratch->visited;
    if (exclude != kNoInternalId) visited.test_and_set(exclude);
    for (const FastCandidate& e : entries) {
      if (!admissible(e.dense) || visited.test_and_set(e.dense)) continue;
      admit_candidate(
          candidates, results,
          {std::isnan(e.distance) ? std::numeric_limits<float>::infinity() : e.distance, e.dense},
          ef);
    }
    if (scratch->neighbor_buffer.size() < room) scratch->neighbor_buffer.resize(room);
    ids = scratch->neighbor_buffer.data();
  }
  LayerSearchFrame(const LayerSearchFrame&) = delete;
  LayerSearchFrame& operator=(const LayerSearchFrame&) = delete;

  // Takes the nearest candidate left into current. False when none is left,
  // or when the results are full and it lies beyond their farthest: then no
  // candidate left can enter them, and the search ends.
  bool next(FastCandidate& current) {
    if (candidates.empty()) return false;
    current = candidates.front();
    std::pop_heap(candidates.begin(), candidates.end(), NearestFirst{});
    candidates.pop_back();
    return !(results.size() >= ef && current.distance > results.front().distance);
  }

  // The results into out, nearest first: sort_heap leaves ascending order
  // under FarthestFirst, equal distances by descending dense number.
  template <class Out>
  void finish(Out& out) {
    std::sort_heap(results.begin(), results.end(), FarthestFirst{});
    out.assign(results.begin(), results.end());
  }

  const size_t ef;       // the most results kept
  ScratchLease scratch;  // before the members that refer into it
  std::vector<FastCandidate>& candidates = scratch->fast_candidates;  // nearest-first queue
  std::vector<FastCandidate>& results = scratch->fast_results;        // farthest-first heap
  InternalId* ids = nullptr;  // room ids, for the expanded node's list
};

inline void prefetch_read(const void* p) {
  if (p != nullptr) __builtin_prefetch(p, 0, 3);
}

// Asks for every cache line of [p, p + bytes), for reading. GCC counts
// __builtin_prefetch as free of effects: a function (or lambda) that does
// nothing else becomes "const" to it and its calls are deleted. The empty
// volatile asm is an effect it must keep, so callers' requests survive.
inline void prefetch_lines(const void* p, size_t bytes) {
  if (bytes == 0) return;
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + (bytes - 1);
  for (uintptr_t line = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63}; line <= last; line += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
  asm volatile("");
}

// Lines of a stored vector of vector_bytes that the searches request ahead
// of measuring it: all of them, up to 2 KiB. In a graph larger than the
// cache nearly every vector comes from memory, and with only its first line
// asked for, each distance stalls on the rest.
inline uint32_t vector_request_lines(size_t vector_bytes) {
  return static_cast<uint32_t>(std::min<size_t>((vector_bytes + 63) / 64, 32));
}

// One expansion of a layer search over f32 vectors: of the expanded node's
// neighbours ids[0, count), those not visited yet are marked visited and,
// unless vector_of(id) is null (passed over), measured with distance(vector)
// and admitted when they qualify, in list order; on_admit(id) follows each
// admission. Decisions are those of measuring and admitting one neighbour
// at a time, but the first vector_lines cache lines of every vector are
// requested, and every distance taken, before the first admission: the reads
// and the arithmetic of the neighbours overlap instead of waiting behind the
// admission tests.
template <class VectorOf, class Distance, class OnAdmit>
inline void measure_and_admit(const InternalId* ids, uint32_t count, ScratchBuffers& scratch,
                              size_t ef, VectorOf&& vector_of, Distance&& distance,
                              OnAdmit&& on_admit, uint32_t vector_lines) {
  if (scratch.fresh_ids.size() < count) {
    // fresh_ids last: its size says all three are long enough, so a resize
    // that runs out of memory leaves the next search to grow them again.
    scratch.fresh_vectors.resize(count);
    scratch.fresh_distances.resize(count);
    scratch.fresh_ids.resize(count);
  }
  uint32_t* fresh = scratch.fresh_ids.data();
  const float** vectors = scratch.fresh_vectors.data();
  float* distances = scratch.fresh_distances.data();
  uint32_t m = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const InternalId d = ids[i];
    if (scratch.visited.test_and_set(d)) continue;
    const float* v = vector_of(d);
    if (v == nullptr) continue;
    const auto* line = reinterpret_cast<const char*>(v);
    for (uint32_t k = 0; k < vector_lines; ++k) __builtin_prefetch(line + 64 * k, 0, 3);
    fresh[m] = d;
    vectors[m] = v;
    ++m;
  }
  for (uint32_t j = 0; j < m; ++j) {
    const float dist = distance(vectors[j]);
    distances[j] = std::isnan(dist) ? std::numeric_limits<float>::infinity() : dist;
  }
  auto& candidates = scratch.fast_candidates;
  auto& results = scratch.fast_results;
  for (uint32_t j = 0; j < m; ++j) {
    if (results.size() < ef || distances[j] < results.front().distance) {
      admit_candidate(candidates, results, {distances[j], fresh[j]}, ef);
      on_admit(fresh[j]);
    }
  }
}

inline void HnswIndex::prefetch_node(InternalId dense, uint32_t layer) const {
  const std::byte* slot = node_slab_.find(dense);
  if (slot == nullptr) return;
  __builtin_prefetch(slot, 0, 3);
  if (layer != 0) return;
  // The layer-0 list follows the record: its header and up to M0 ids.
  const size_t bytes = std::min<size_t>(
      node_slab_.slot_bytes(), sizeof(HnswNode) + 4 * NeighborList::words_for(cap_layer0_));
  for (size_t offset = 64; offset < bytes; offset += 64) __builtin_prefetch(slot + offset, 0, 3);
}

inline void HnswIndex::prefetch_record_and_vector(InternalId dense) const {
  const std::byte* slot = node_slab_.find(dense);
  if (slot == nullptr) return;
  __builtin_prefetch(slot, 0, 3);
  // The vector starts on a line boundary; at most 2 KiB of it is requested.
  const size_t bytes = std::min<size_t>(vector_bytes_, 2048);
  for (size_t offset = 0; offset < bytes; offset += 64)
    __builtin_prefetch(slot + vector_offset_ + offset, 0, 3);
}

// Counts a change of the graph (for the flat cache) when an insertion path
// starts and again when it ends.
class GraphChange {
 public:
  explicit GraphChange(HnswIndex& index) : index_(index) { index_.graph_changed(); }
  ~GraphChange() { index_.graph_changed(); }
  GraphChange(const GraphChange&) = delete;
  GraphChange& operator=(const GraphChange&) = delete;

 private:
  HnswIndex& index_;
};

// Index metrics (insert/search counts, errors, latencies, result counts).
inline void count_index_error() {
  hnsw_errors_total().inc();
}
inline void observe_results(size_t n) {
  hnsw_search_results_returned().observe(static_cast<double>(n));
}

// Counts an insert and observes its latency when it goes out of scope.
class InsertTimer {
 public:
  InsertTimer() : timer_(hnsw_insert_duration_seconds().start_timer()) {
    hnsw_insert_total().inc();
  }

 private:
  Histogram::Timer timer_;
};

// Counts a search and observes its latency when it goes out of scope.
class SearchTimer {
 public:
  SearchTimer() : timer_(hnsw_search_duration_seconds().start_timer()) {
    hnsw_search_total().inc();
  }

 private:
  Histogram::Timer timer_;
};

// The optimisation scheduler an index is built with.
std::shared_ptr<RngOptimizationScheduler> make_scheduler(const HnswConfig& config);

}  // namespace lirndb_index

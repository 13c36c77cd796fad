// HnswIndex: distances, the layer search, graph search, the scan of small
// indexes by graph distance, and the two exact searches with the upkeep of
// the exact scan's sketch.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "lirndb-index/src/exact_scan.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/hnsw_internal.h"

namespace lirndb_index {

namespace {

std::string query_mismatch(uint64_t expected, size_t got) {
  return fmt::format("Query dimension mismatch: expected {}, got {}", expected, got);
}

// Kahan-compensated f64 sum.
struct KahanSum {
  double s = 0.0, e = 0.0;
  void add(double t) {
    const double y = t - e;
    const double u = s + y;
    e = (u - s) - y;
    s = u;
  }
};

// f64 ordering of the exact search: distance (NaN greatest, equal to NaN),
// then ascending id.
struct F64Hit {
  double distance;
  VectorId id;
};
bool f64_less(const F64Hit& a, const F64Hit& b) {
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.id < b.id;
}

// The exact search's f64 distance of the widened query q (of norm q_norm)
// to v, each sum Kahan-compensated in index order: 1 - cosine with both
// norms (NaN for a zero vector or query), Euclidean distance, or -dot.
double compensated_distance(DistanceMetric metric, const double* q, double q_norm, const float* v,
                            size_t dim) {
  if (metric == DistanceMetric::Cosine) {
    KahanSum dot, norm;
    for (size_t j = 0; j < dim; ++j) {
      dot.add(q[j] * static_cast<double>(v[j]));
      norm.add(static_cast<double>(v[j]) * static_cast<double>(v[j]));
    }
    return 1.0 - dot.s / (std::sqrt(norm.s) * q_norm);
  }
  if (metric == DistanceMetric::Euclidean) {
    KahanSum sq;
    for (size_t j = 0; j < dim; ++j) {
      const double t = q[j] - static_cast<double>(v[j]);
      sq.add(t * t);
    }
    return std::sqrt(sq.s);
  }
  KahanSum dot;
  for (size_t j = 0; j < dim; ++j) dot.add(q[j] * static_cast<double>(v[j]));
  return -dot.s;
}

// The `keep` least of the hits visit(i, wide) gives for rows i in [0, n),
// ascending under `less` (a strict total order, so the result does not
// depend on how the rows are split). The rows are split into pieces of at
// least `grain` on the process-wide pool; each piece folds its hits into its
// own max-heap under `less`, made with room for keep + 1 and never holding
// more than keep, and lends visit its own buffer of `wide_floats` floats
// (wide). The heaps are joined pairwise. A row without a hit gives nullopt.
template <class Hit, class Less, class Visit>
std::vector<Hit> parallel_top_k(uint64_t n, uint64_t grain, size_t keep, size_t wide_floats,
                                Less less, Visit&& visit) {
  using Heap = std::vector<Hit>;
  Heap best;
  tbb::this_task_arena::isolate([&] {
    best = tbb::parallel_reduce(
        tbb::blocked_range<uint64_t>(0, n, grain), Heap{},
        [&](const tbb::blocked_range<uint64_t>& r, Heap heap) {
          if (heap.capacity() < keep + 1) heap.reserve(keep + 1);
          std::vector<float> wide(wide_floats);
          for (uint64_t i = r.begin(); i < r.end(); ++i)
            if (const std::optional<Hit> hit = visit(i, wide.data()))
              push_bounded(heap, *hit, keep, less);
          return heap;
        },
        [&](Heap a, const Heap& b) {
          for (const Hit& hit : b) push_bounded(a, hit, keep, less);
          return a;
        });
  });
  std::sort_heap(best.begin(), best.end(), less);
  return best;
}

}  // namespace

// ---------------------------------------------------------------------------
// Distances.

float HnswIndex::calculate_distance(const QuantizedVector& a, const QuantizedVector& b) const {
  return index_distance(config_.metric, a, b);
}

float HnswIndex::calculate_distance_normalized(const QuantizedVector& a,
                                               const QuantizedVector& b) const {
  return index_distance_normalized(config_.metric, a, b);
}

float HnswIndex::graph_distance(const float* query, const HnswNode& node, float* wide) const {
  if (pq_trained_.load(std::memory_order_acquire)) {
    // A codebook is only trained on F32 storage: the vector is read in place.
    const auto* v = static_cast<const float*>(vector_data(node.vector_slot));
    const float d = precision_ == Precision::F32 && v != nullptr
                        ? pq_distance(query, v)
                        : calculate_distance_pq(
                              QuantizedVector::from_f32(
                                  std::vector<float>(query, query + dimension_), Precision::F32),
                              node_vector(node));
    return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
  }
  return query_distance(query, node_f32(node, wide));
}

float HnswIndex::graph_distance(const float* query, InternalId dense) const {
  const HnswNode* n = node(dense);
  if (n == nullptr) return std::numeric_limits<float>::infinity();
  std::vector<float> wide(precision_ == Precision::F32 ? 0 : dimension_);
  return graph_distance(query, *n, wide.data());
}

std::vector<float> HnswIndex::prepare_query(std::span<const float> query) const {
  QuantizedVector q = quantize(std::vector<float>(query.begin(), query.end()));
  if (q.is_f32()) {
    const auto f = q.f32();
    return std::vector<float>(f.begin(), f.end());
  }
  return q.to_f32();
}

// ---------------------------------------------------------------------------
// Layer search.

void HnswIndex::search_layer(const float* query, std::span<const FastCandidate> entries, size_t ef,
                             uint32_t layer, std::vector<FastCandidate>& out, InternalId exclude,
                             bool honour_connect_mask) const {
  out.clear();
  if (ef == 0 || entries.empty()) return;
  LayerSearchFrame frame(entries, ef, std::max(storage_layer0_, cap_upper_), exclude,
                         [&](InternalId d) { return node(d) != nullptr; });
  ScratchBuffers& scratch = *frame.scratch;
  VisitedSet& visited = scratch.visited;
  auto& candidates = frame.candidates;
  auto& results = frame.results;
  InternalId* ids = frame.ids;

  std::shared_ptr<ConnectMask> mask;
  if (honour_connect_mask && bulk_connecting()) mask = connect_mask();

  const bool wide_copy = precision_ != Precision::F32;
  if (wide_copy && scratch.convert_buffer.size() < dimension_)
    scratch.convert_buffer.resize(dimension_);
  const bool plain = !pq_trained_.load(std::memory_order_acquire);
  const size_t dim = static_cast<size_t>(dimension_);
  // Every line of a neighbour's vector is requested at once (up to 2 KiB):
  // with only its first line asked for, each distance stalled on the rest
  // while the misses that could overlap it had not been issued yet.
  const uint32_t vector_lines = vector_request_lines(vector_bytes_);

  FastCandidate current;
  while (frame.next(current)) {
    // The next candidate's record and list are fetched while this one's
    // neighbours are measured.
    if (!candidates.empty()) prefetch_node(candidates.front().dense, layer);
    const HnswNode* n = node(current.dense);
    if (n == nullptr || layer > n->level) continue;
    const uint32_t count = neighbors(*n, layer).read(ids);
    // Neighbours in lists are published nodes whose vectors are written, so
    // a vector slot can be read straight from its dense number.
    if (plain && !wide_copy) {
      measure_and_admit(
          ids, count, scratch, ef,
          [&](InternalId d) -> const float* {
            if (mask && (d >= mask->size() || (*mask)[d].load(std::memory_order_acquire) == 0))
              return nullptr;
            return reinterpret_cast<const float*>(vector_at(d));
          },
          [&](const float* v) { return query_distance_fn_(query, v, dim); },
          [&](InternalId d) {
            // A new nearest candidate is the next one expanded: fetch its list.
            if (candidates.front().dense == d) prefetch_node(d, layer);
          },
          vector_lines);
      continue;
    }
    // Each vector's address is looked up once, one neighbour ahead, and
    // prefetched then.
    const void* next = count > 0 ? vector_at(ids[0]) : nullptr;
    if (count > 0 && !visited.test(ids[0])) prefetch_read(next);
    for (uint32_t i = 0; i < count; ++i) {
      const void* data = next;
      if (i + 1 < count) {
        next = vector_at(ids[i + 1]);
        prefetch_read(next);
      }
      const InternalId d = ids[i];
      if (visited.test_and_set(d)) continue;
      if (mask && (d >= mask->size() || (*mask)[d].load(std::memory_order_acquire) == 0)) continue;
      float dist;
      if (plain) {
        if (data == nullptr) continue;
        const float* v = static_cast<const float*>(data);
        if (wide_copy) {
          widen_stored(data, scratch.convert_buffer.data());
          v = scratch.convert_buffer.data();
        }
        dist = query_distance(query, v);
      } else {
        const HnswNode* nb = node(d);
        if (nb == nullptr) continue;
        dist = graph_distance(query, *nb, scratch.convert_buffer.data());
      }
      if (results.size() < ef || dist < results.front().distance) {
        admit_candidate(candidates, results, {dist, d}, ef);
        // A new nearest candidate is the next one expanded: fetch its list.
        if (candidates.front().dense == d) prefetch_node(d, layer);
      }
    }
  }
  frame.finish(out);
}

// ---------------------------------------------------------------------------
// The scan of small indexes.

uint64_t HnswIndex::graph_distance_scan_limit() const {
  if (dimension_ <= 128) return 10000;
  if (dimension_ <= 384) return 4000;
  return 1000;
}

// ---------------------------------------------------------------------------
// search.

template <class Body>
IndexResult<std::vector<SearchHit>> HnswIndex::guarded_search(std::span<const float> query,
                                                              Body&& body) const {
  SearchTimer timer;
  if (query.size() != dimension_) {
    count_index_error();
    return IndexError{query_mismatch(dimension_, query.size())};
  }
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return IndexError{"Out of memory: search"};
  }
}

IndexResult<std::vector<SearchHit>> HnswIndex::search(std::span<const float> query,
                                                      uint64_t k) const {
  return guarded_search(query, [&]() -> IndexResult<std::vector<SearchHit>> {
    std::vector<SearchHit> hits;
    const size_t n = len();
    if (k == 0) {
      observe_results(0);
      return hits;
    }
    const std::vector<float> q = prepare_query(query);
    if (n >= 1 && n <= graph_distance_scan_limit()) {
      hits = graph_distance_scan(q.data(), k);
      observe_results(hits.size());
      return hits;
    }
    // Deferred nodes are linked before the graph is searched. The index is
    // never created const; searching links only what was queued for it.
    if (has_pending()) const_cast<HnswIndex*>(this)->build_pending_connections();
    const std::optional<EntryPoint> entry = entry_point();
    if (!entry) return hits;
    const HnswNode* e = node(entry->dense);
    if (e == nullptr) return IndexError{"Entry point not found"};

    if (auto ivf = ivf_candidates(query, q.data(), k)) return *std::move(ivf);

    const uint64_t ef_live = ef_search();
    std::vector<FastCandidate> w{{graph_distance(q.data(), entry->dense), entry->dense}};
    std::vector<FastCandidate> found;
    for (uint32_t l = entry->level; l >= 2; --l) {
      search_layer(q.data(), w, 1, l, found);
      if (!found.empty()) w.swap(found);
    }
    if (entry->level >= 1) {
      search_layer(q.data(), w,
                   static_cast<size_t>(std::min<uint64_t>(std::max(ef_live, k), kLayerOneWidth)), 1,
                   found);
      if (!found.empty()) w.swap(found);
    }
    // ef is capped by what can exist; it sizes the heaps.
    const uint64_t ef0 = std::min<uint64_t>(std::max(ef_live, k), node_extent());
    search_layer(q.data(), w, static_cast<size_t>(ef0), 0, found);
    hits = fast_candidates_to_results(found, k, TieOrder::kDescendingId);
    observe_results(hits.size());
    return hits;
  });
}

std::vector<SearchHit> HnswIndex::graph_distance_scan(const float* query, uint64_t k) const {
  const uint64_t total = node_extent();
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, total));
  const std::vector<FastCandidate> best = parallel_top_k<FastCandidate>(
      total, 4096, keep, precision_ == Precision::F32 ? 0 : dimension_, FarthestFirst{},
      [&](uint64_t d, float* wide) -> std::optional<FastCandidate> {
        const HnswNode* n = node(static_cast<InternalId>(d));
        if (n == nullptr || n->superseded()) return std::nullopt;
        return FastCandidate{graph_distance(query, *n, wide), n->dense_id};
      });
  return fast_candidates_to_results(best, k, TieOrder::kDescendingId);
}

// ---------------------------------------------------------------------------
// Exact searches.

float HnswIndex::exact_ceiling(const float* query, size_t keep) const {
  constexpr float kNone = std::numeric_limits<float>::infinity();
  const std::optional<EntryPoint> entry = entry_point();
  if (keep == 0 || !entry || node(entry->dense) == nullptr) return kNone;
  std::vector<FastCandidate> w{{graph_distance(query, entry->dense), entry->dense}};
  std::vector<FastCandidate> found;
  for (uint32_t l = entry->level; l >= 1; --l) {
    search_layer(query, w, 1, l, found);
    if (!found.empty()) w.swap(found);
  }
  search_layer(query, w, std::max<size_t>(keep, kExactSeedEf), 0, found);
  // Measured with the walk's own kernel on the stored vectors: the graph's
  // distances may be rounded otherwise, or come from a codebook.
  std::vector<float> measured, wide(precision_ == Precision::F32 ? 0 : dimension_);
  measured.reserve(found.size());
  const size_t dim = static_cast<size_t>(dimension_);
  for (const FastCandidate& c : found) {
    const HnswNode* n = node(c.dense);
    if (n == nullptr || !n->current()) continue;
    measured.push_back(stored_distance_fn_(query, node_f32(*n, wide.data()), dim));
  }
  if (measured.size() < keep) return kNone;
  std::nth_element(measured.begin(), measured.begin() + static_cast<ptrdiff_t>(keep - 1),
                   measured.end(), [](float a, float b) { return total_less(a, b); });
  const float kth = measured[keep - 1];
  return std::isfinite(kth) ? kth : kNone;
}

IndexResult<std::vector<SearchHit>> HnswIndex::search_exact(std::span<const float> query,
                                                            uint64_t k) const {
  return guarded_search(query, [&]() -> IndexResult<std::vector<SearchHit>> {
    const std::vector<float> q = prepare_query(query);
    extend_exact_sketch();
    const uint64_t total = node_extent();
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, total));
    PrefixBoundedScan scan(exact_rows(total), q.data(), static_cast<size_t>(dimension_),
                           config_.metric, stored_distance_fn_, keep);
    // A ceiling on the k-th distance before the walk, from k current rows a
    // short graph search finds. Dense numbers follow locality (a bulk batch
    // places rows near in space near each other), so in dense order the
    // query's region can come late: without a ceiling the k-th distance
    // stayed loose over most of the slab and the bound rejected little (half
    // the speed at 100k rows).
    const float ceiling = scan.bounded() && keep <= kExactSeedMax
                              ? exact_ceiling(q.data(), keep)
                              : std::numeric_limits<float>::infinity();
    std::vector<SearchHit> hits;
    for (const FastCandidate& c : scan.run(ceiling)) {
      if (const HnswNode* n = node(c.dense)) hits.push_back({n->id, c.distance});
    }
    observe_results(hits.size());
    return hits;
  });
}

ExactRows HnswIndex::exact_rows(uint64_t total) const {
  void (*widen)(const uint16_t*, float*, size_t) = nullptr;
  if (precision_ == Precision::F16) widen = &f16_to_f32_array;
  if (precision_ == Precision::BF16) widen = &bf16_to_f32_array;
  return {&node_slab_, &exact_sketch_, total, vector_offset_, vector_request_lines(vector_bytes_),
          widen};
}

void HnswIndex::extend_exact_sketch() const {
  if (dimension_ < 2 * kPrefixDims || vector_bytes_ == 0) return;
  ExactSketch& sketch = exact_sketch_;
  // The counter is read before the walk: a node published during it moves
  // the counter again, and the next search looks at its row.
  const uint64_t epoch = graph_epoch_.load(std::memory_order_acquire);
  const uint64_t total = node_extent();
  if (sketch.seen_extent.load(std::memory_order_acquire) == total &&
      sketch.seen_epoch.load(std::memory_order_acquire) == epoch)
    return;
  if (!sketch.mu.try_lock()) return;
  const bool f32 = precision_ == Precision::F32;
  // Writes row d from its node; false when d holds no published node yet
  // (or the row cannot be mapped), and the row stays not ready.
  const auto write = [&](uint64_t d) {
    const HnswNode* n = node(static_cast<InternalId>(d));
    if (n == nullptr) return false;
    auto* prefix = reinterpret_cast<float*>(sketch.prefixes.reserve(d));
    auto* row = reinterpret_cast<ExactSketch::Row*>(sketch.rows.reserve(d));
    if (prefix == nullptr || row == nullptr) return false;
    const void* stored = vector_at(d);
    if (f32) {
      std::memcpy(prefix, stored, kPrefixDims * sizeof(float));
    } else if (precision_ == Precision::F16) {
      f16_to_f32_array(static_cast<const uint16_t*>(stored), prefix, kPrefixDims);
    } else {
      bf16_to_f32_array(static_cast<const uint16_t*>(stored), prefix, kPrefixDims);
    }
    float dot, norm2;
    prefix_dot_and_norm(prefix, prefix, &dot, &norm2);
    row->tail_norm = n->tail_norm;
    row->row_norm = sketch_row_norm(norm2, n->tail_norm);
    row->ready.store(1, std::memory_order_release);
    return true;
  };
  try {
    std::erase_if(sketch.holes, [&](uint32_t d) { return write(d); });
    for (uint64_t d = sketch.extent; d < total; ++d) {
      if (!write(d)) sketch.holes.push_back(static_cast<uint32_t>(d));
      sketch.extent = d + 1;
    }
    sketch.seen_extent.store(total, std::memory_order_release);
    sketch.seen_epoch.store(epoch, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    // Rows not written are measured from their slots; the next search tries
    // again.
  }
  sketch.mu.unlock();
}

IndexResult<std::vector<SearchHit>> HnswIndex::search_exact_f64(std::span<const float> query,
                                                                uint64_t k) const {
  return guarded_search(query, [&]() -> IndexResult<std::vector<SearchHit>> {
    const size_t dim = static_cast<size_t>(dimension_);
    std::vector<double> q(query.begin(), query.end());
    KahanSum qn;
    for (double x : q) qn.add(x * x);
    const double q_norm = std::sqrt(qn.s);
    const auto entries = nodes_.snapshot();
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, entries.size()));
    const DistanceMetric metric = config_.metric;

    const std::vector<F64Hit> best = parallel_top_k<F64Hit>(
        entries.size(), 256, keep, precision_ == Precision::F32 ? 0 : dim, f64_less,
        [&](uint64_t i, float* wide) -> std::optional<F64Hit> {
          const HnswNode* n = node(entries[i].second);
          if (n == nullptr) return std::nullopt;
          const float* v = node_f32(*n, wide);
          return F64Hit{compensated_distance(metric, q.data(), q_norm, v, dim), entries[i].first};
        });
    std::vector<SearchHit> hits;
    hits.reserve(best.size());
    for (const auto& h : best) hits.push_back({h.id, static_cast<float>(h.distance)});
    observe_results(hits.size());
    return hits;
  });
}

}  // namespace lirndb_index

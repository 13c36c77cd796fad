// HnswIndex: model, construction, levels and insertion. The neighbour rule
// and edge upkeep are in hnsw_edges.cpp, the searches in hnsw_search.cpp.
#include "lirndb-index/src/hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>

#include <fmt/format.h>

#include "lirndb-core/hash.h"
#include "lirndb-index/src/hnsw_internal.h"

namespace lirndb_index {

namespace {

constexpr size_t round_up64(size_t x) {
  return (x + 63) & ~size_t{63};
}

uint32_t clamp_cap(uint64_t cap) {
  return static_cast<uint32_t>(std::min<uint64_t>(cap, HnswIndex::kMaxListCap));
}

size_t vector_bytes_for(uint64_t dimension, Precision p) {
  const uint64_t elem = p == Precision::F32 ? 4 : 2;
  if (dimension > HnswIndex::kMaxDimension) return 0;
  return static_cast<size_t>(dimension * elem);
}

using lirndb_core::splitmix64;

// Per-thread generator (xoshiro256**), seeded from the operating system.
struct ThreadRng {
  uint64_t s[4];
  ThreadRng() {
    std::random_device rd;
    uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
    for (auto& w : s) w = seed = splitmix64(seed);
  }
  uint64_t next() {
    const uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }
};

ThreadRng& thread_rng() {
  thread_local ThreadRng rng;
  return rng;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown.

HnswIndex::HnswIndex(uint64_t dimension, HnswConfig config)
    : dimension_(dimension),
      config_(config),
      precision_(config.precision.value_or(Precision::F32)),
      normalizing_(config.metric == DistanceMetric::Cosine && config.rng_config.normalize_vectors),
      cap_upper_(clamp_cap(config.max_connections)),
      cap_layer0_(clamp_cap(config.max_connections_layer0)),
      storage_layer0_(std::max<uint32_t>(2 * clamp_cap(config.max_connections_layer0), 2)),
      vector_bytes_(vector_bytes_for(dimension, precision_)),
      stored_distance_fn_(precision_ == Precision::F32
                              ? resolve_index_distance_f32(config.metric, dimension)
                              : resolve_kernel_distance(config.metric)),
      query_distance_fn_(normalizing_ ? resolve_unit_cosine() : stored_distance_fn_),
      edge_distance_fn_(normalizing_ && precision_ == Precision::F32 ? resolve_unit_cosine()
                                                                     : stored_distance_fn_),
      split_cosine_(precision_ == Precision::F32 && config.metric == DistanceMetric::Cosine &&
                            !normalizing_
                        ? resolve_index_cosine_split(dimension)
                        : SplitCosine{}),
      vector_offset_(round_up64(sizeof(HnswNode) + 4 * NeighborList::words_for(storage_layer0_))),
      node_slab_(round_up64(vector_offset_ + vector_bytes_)),
      ef_search_(config.ef_search),
      scheduler_(make_scheduler(config)),
      flat_stride_(2 * config.max_connections) {
  static_assert(sizeof(HnswNode) % 16 == 0);
}

HnswIndex::~HnswIndex() {
  const uint64_t n = node_extent();
  for (uint64_t d = 0; d < n; ++d) {
    std::byte* slot = node_slab_.find(d);
    if (slot == nullptr) continue;
    auto* node = reinterpret_cast<HnswNode*>(slot);
    if (node->state.load(std::memory_order_acquire) & HnswNode::kPublished) delete[] node->upper;
  }
}

// ---------------------------------------------------------------------------
// Model accessors.

std::optional<EntryPoint> HnswIndex::decode_entry_word(uint64_t word) {
  if ((word & kEntryPresent) == 0) return std::nullopt;
  return EntryPoint{static_cast<InternalId>(word & 0xFFFFFFFFu),
                    static_cast<uint32_t>((word >> 56) & 0x7F)};
}

bool HnswIndex::raise_entry_point(InternalId dense, uint32_t level,
                                  std::optional<EntryPoint>* replaced) {
  const uint64_t wanted = kEntryPresent | (uint64_t{level & 0x7Fu} << 56) | dense;
  uint64_t current = entry_point_.load(std::memory_order_acquire);
  for (;;) {
    if ((current & kEntryPresent) && ((current >> 56) & 0x7F) >= level) return false;
    if (entry_point_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      entry_dense_id_.store(dense, std::memory_order_release);
      // The new entry keeps an edge to the one it replaces on every layer
      // they share, so every earlier entry (and with it every node) stays
      // reachable from the current one.
      const auto previous = decode_entry_word(current);
      // The pin is kept only when memory allows: the new entry's own lists
      // already lead into the graph on every layer the previous entry has.
      try {
        if (previous) pin_previous_entry(dense, previous->dense, previous->level);
      } catch (const std::bad_alloc&) {
      }
      if (replaced != nullptr) *replaced = previous;
      return true;
    }
  }
}

std::optional<VectorId> HnswIndex::dense_to_node_id(InternalId dense) const {
  const HnswNode* n = node(dense);
  if (n == nullptr) return std::nullopt;
  return n->id;
}

absl::InlinedVector<InternalId, 64> HnswIndex::node_ids_to_dense(
    std::span<const VectorId> ids) const {
  absl::InlinedVector<InternalId, 64> out;
  for (VectorId id : ids)
    if (auto d = nodes_.find(id)) out.push_back(*d);
  return out;
}

QuantizedVector HnswIndex::node_vector(const HnswNode& node) const {
  const void* data = vector_data(node.vector_slot);
  if (data == nullptr) return QuantizedVector();
  if (precision_ == Precision::F32) {
    const auto* f = static_cast<const float*>(data);
    return QuantizedVector::from_f32(std::vector<float>(f, f + dimension_), Precision::F32);
  }
  std::vector<float> wide(dimension_);
  widen_stored(data, wide.data());
  // The round trip through f32 is exact for both 16-bit forms.
  return QuantizedVector::from_f32(std::move(wide), precision_);
}

void HnswIndex::widen_stored(const void* data, float* out) const {
  const auto* bits = static_cast<const uint16_t*>(data);
  if (precision_ == Precision::F16) {
    f16_to_f32_array(bits, out, dimension_);
  } else {
    bf16_to_f32_array(bits, out, dimension_);
  }
}

// ---------------------------------------------------------------------------
// Building blocks of insertion.

QuantizedVector HnswIndex::quantize(std::vector<float> vector) const {
  if (normalizing_) return QuantizedVector::from_f32_normalized(std::move(vector), precision_);
  return QuantizedVector::from_f32(std::move(vector), precision_);
}

IndexResult<InternalId> HnswIndex::allocate_dense_id() {
  uint64_t current = next_dense_id_.load(std::memory_order_relaxed);
  for (;;) {
    if (current >= kMaxDenseCount)
      return IndexError{fmt::format("Index is full: {} nodes", kMaxDenseCount)};
    if (next_dense_id_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
      return static_cast<InternalId>(current);
  }
}

// HnswNode::tail_norm of a stored vector: the norm of its elements from
// kTailFrom on, summed in f64 and rounded up to f32, so that it never falls
// below the norm the f32 kernels see. NaN and infinite elements carry
// through. Reads the stored form as given (16-bit forms element by element).
float HnswIndex::stored_tail_norm(const void* data, Precision p, size_t n) {
  double sum = 0.0;
  for (size_t i = HnswNode::kTailFrom; i < n; ++i) {
    double x;
    if (p == Precision::F32) {
      x = static_cast<const float*>(data)[i];
    } else {
      const uint16_t bits = static_cast<const uint16_t*>(data)[i];
      x = p == Precision::F16 ? f16_to_f32(bits) : bf16_to_f32(bits);
    }
    sum += x * x;
  }
  const double norm = std::sqrt(sum);
  float t = static_cast<float>(norm);
  if (static_cast<double>(t) < norm) t = std::nextafter(t, std::numeric_limits<float>::infinity());
  return t == 0.0f ? std::numeric_limits<float>::denorm_min() : t;
}

IndexResult<uint32_t> HnswIndex::store_vector(InternalId dense, const QuantizedVector& stored) {
  if (stored.size() != dimension_ || stored.precision() != precision_)
    return IndexError{
        fmt::format("Vector dimension mismatch: expected {}, got {}", dimension_, stored.size())};
  if (vector_bytes_ == 0 && dimension_ != 0)
    return IndexError{fmt::format("Out of memory: vectors of {} elements", dimension_)};
  std::byte* node_slot = node_slab_.reserve(dense);
  if (node_slot == nullptr) return IndexError{fmt::format("Out of memory: vector slot {}", dense)};
  std::byte* slot = node_slot + vector_offset_;
  if (vector_bytes_ > 0) {
    const void* src = stored.is_f32() ? static_cast<const void*>(stored.f32().data())
                                      : static_cast<const void*>(stored.bits16().data());
    std::memcpy(slot, src, vector_bytes_);
  }
  reinterpret_cast<HnswNode*>(node_slot)->tail_norm =
      stored_tail_norm(slot, precision_, static_cast<size_t>(dimension_));
  // Slots are handed out with their dense numbers; the count only rises.
  uint64_t count = next_vector_slot_.load(std::memory_order_relaxed);
  while (count < uint64_t{dense} + 1 &&
         !next_vector_slot_.compare_exchange_weak(count, uint64_t{dense} + 1,
                                                  std::memory_order_acq_rel)) {
  }
  return dense;
}

IndexResult<const HnswNode*> HnswIndex::store_internal_node(InternalId dense, VectorId id,
                                                            uint32_t level) {
  IndexResult<const HnswNode*> made = create_node(dense, id, level);
  if (!made.ok()) return made;
  uint64_t extent = node_extent_.load(std::memory_order_relaxed);
  while (
      extent < uint64_t{dense} + 1 &&
      !node_extent_.compare_exchange_weak(extent, uint64_t{dense} + 1, std::memory_order_acq_rel)) {
  }
  return made;
}

IndexResult<const HnswNode*> HnswIndex::create_node(InternalId dense, VectorId id, uint32_t level) {
  if (level > kMaxLevel) level = kMaxLevel;
  std::byte* slot = node_slab_.reserve(dense);
  if (slot == nullptr) return IndexError{fmt::format("Out of memory: node {}", dense)};
  auto* n = reinterpret_cast<HnswNode*>(slot);
  if (n->state.load(std::memory_order_acquire) != 0)
    return IndexError{fmt::format("Dense number {} is already in use", dense)};
  std::atomic<uint32_t>* upper = nullptr;
  if (level > 0) {
    upper = new (std::nothrow)
        std::atomic<uint32_t>[size_t{level} * NeighborList::words_for(cap_upper_)]();
    if (upper == nullptr) return IndexError{fmt::format("Out of memory: node {}", dense)};
  }
  n->id = id;
  n->dense_id = dense;
  n->vector_slot = dense;
  n->level = level;
  n->upper = upper;
  for (uint32_t l = 0; l <= level; ++l) neighbors(*n, l).init();
  n->state.store(HnswNode::kPublished, std::memory_order_release);
  return static_cast<const HnswNode*>(n);
}

std::optional<InternalId> HnswIndex::map_node(VectorId id, InternalId dense) {
  const std::optional<InternalId> previous = nodes_.insert_or_assign(id, dense);
  if (previous && *previous != dense) {
    if (std::byte* slot = node_slab_.find(*previous)) {
      reinterpret_cast<HnswNode*>(slot)->state.fetch_or(HnswNode::kSuperseded,
                                                        std::memory_order_acq_rel);
    }
  }
  return previous;
}

void HnswIndex::withdraw_node(VectorId id, InternalId dense, bool mapped,
                              std::optional<InternalId> previous) noexcept {
  if (std::byte* slot = node_slab_.find(dense)) {
    reinterpret_cast<HnswNode*>(slot)->state.fetch_or(HnswNode::kSuperseded,
                                                      std::memory_order_acq_rel);
  }
  if (!mapped) return;
  if (previous == dense) previous.reset();
  if (!nodes_.take_back(id, dense, previous) || !previous) return;
  if (std::byte* slot = node_slab_.find(*previous)) {
    reinterpret_cast<HnswNode*>(slot)->state.fetch_and(~HnswNode::kSuperseded,
                                                       std::memory_order_acq_rel);
  }
}

// ---------------------------------------------------------------------------
// Levels.

void HnswIndex::seed_level_generator(uint64_t seed) {
  level_seed_.store(seed, std::memory_order_relaxed);
  level_draws_.store(0, std::memory_order_relaxed);
  level_seeded_.store(true, std::memory_order_release);
}

uint32_t HnswIndex::level_from_bits(uint64_t bits, uint64_t (*redraw)(uint64_t)) const {
  const double m = static_cast<double>(config_.level_multiplier);
  for (;;) {
    const double u = static_cast<double>(bits >> 12) * 0x1p-52 + 0x1p-1022;
    if (!(u < 1.0)) {
      bits = redraw(bits);
      continue;
    }
    const double level = std::floor(-std::log(u) * m);
    if (!(level > 0.0)) return 0;  // negative or NaN
    return level >= kMaxLevel ? kMaxLevel : static_cast<uint32_t>(level);
  }
}

uint64_t HnswIndex::seeded_level_bits(uint64_t draw) const {
  return splitmix64(level_seed_.load(std::memory_order_relaxed) ^ splitmix64(draw));
}

uint32_t HnswIndex::seeded_level(uint64_t draw) const {
  return level_from_bits(seeded_level_bits(draw), splitmix64);
}

std::optional<uint64_t> HnswIndex::reserve_level_draws(uint64_t n) const {
  if (!level_seeded_.load(std::memory_order_acquire)) return std::nullopt;
  return level_draws_.fetch_add(n, std::memory_order_relaxed);
}

uint32_t HnswIndex::random_level() const {
  if (const std::optional<uint64_t> draw = reserve_level_draws(1)) return seeded_level(*draw);
  return level_from_bits(thread_rng().next(), [](uint64_t) { return thread_rng().next(); });
}

// ---------------------------------------------------------------------------
// insert.

IndexStatus HnswIndex::insert(VectorId id, std::vector<float> vector) {
  lirndb_core::MutexLock lock(insert_lock_);
  InsertTimer timer;
  try {
    return insert_locked(id, std::move(vector));
  } catch (const std::bad_alloc&) {
    return IndexError{"Out of memory: insert"};
  }
}

IndexStatus HnswIndex::insert_locked(VectorId id, std::vector<float> vector) {
  if (vector.size() != dimension_) {
    count_index_error();
    return IndexError{
        fmt::format("Vector dimension mismatch: expected {}, got {}", dimension_, vector.size())};
  }
  if (id == kEmptyVectorId)
    return IndexError{fmt::format("Invalid vector id: {}", vector_id_to_string(id))};

  const uint32_t level = random_level();
  const QuantizedVector stored = quantize(std::move(vector));
  GraphChange change(*this);
  IndexResult<InternalId> dense = allocate_dense_id();
  if (!dense.ok()) return IndexError{dense.error()};
  if (auto slot = store_vector(*dense, stored); !slot.ok()) return IndexError{slot.error()};
  if (auto n = store_internal_node(*dense, id, level); !n.ok()) return IndexError{n.error()};

  // Link first, then raise: a concurrent search only ever starts from a
  // node whose lists are written.
  // Every layer takes the plain diversity rule: nearest-first layer-0 lists
  // crowd into one cluster, and the 1.2-widened rule on the upper layers
  // leaves too few links between clusters, so some searches descend into
  // the wrong cluster and miss every neighbour.
  // An insert that runs out of memory before the node is linked takes it
  // back: the id counts and is found as before the call.
  bool mapped = false;
  std::optional<InternalId> previous;
  try {
    previous = map_node(id, *dense);
    mapped = true;
    link_node(*dense, entry_point(), config_.ef_construction, /*honour_connect_mask=*/true);
  } catch (const std::bad_alloc&) {
    withdraw_node(id, *dense, mapped, previous);
    throw;
  }
  raise_entry_point(*dense, level);

  // Upkeep that may be left undone: the node is in the index from here on.
  try {
    if (config_.rng_config.enable_pq && !pq_trained_.load(std::memory_order_acquire) &&
        len() >= config_.rng_config.pq_train_threshold) {
      (void)train_product_quantization();  // retried by later inserts while untrained
    }
    schedule_insert_tasks(id, level);
  } catch (const std::bad_alloc&) {
  }
  return {};
}

std::vector<FastCandidate> HnswIndex::link_node(InternalId dense, std::optional<EntryPoint> entry,
                                                size_t ef, bool honour_connect_mask,
                                                bool offer_descent_end) {
  std::vector<FastCandidate> layer0;
  const HnswNode* n = node(dense);
  if (n == nullptr || !entry || entry->dense == dense) return layer0;
  const HnswNode* e = node(entry->dense);
  if (e == nullptr) return layer0;

  // The node's own stored vector is the query (widened for 16-bit forms).
  std::vector<float> q(dimension_);
  if (const float* v = node_f32(*n, q.data()); v != q.data())
    std::copy(v, v + dimension_, q.begin());

  std::vector<FastCandidate> w{{graph_distance(q.data(), entry->dense), entry->dense}};
  std::vector<FastCandidate> found;
  // Where a search's own descent ends for this row (greedy, then
  // kLayerOneWidth wide on layer 1): a search for rows near it ends there
  // too when the upper layers lead it astray, into another cluster, and a
  // build descent that found the row's own neighbourhood leaves no edge from
  // there. Offered to the row on layer 0, it takes an edge back to the row
  // and so leads such searches on to the row's neighbourhood. The greedy
  // part above layer 1 is the row's own descent, so only layer 1 is
  // searched twice.
  std::optional<FastCandidate> stray;
  const bool offer_stray = offer_descent_end && n->level == 0;
  for (uint32_t l = entry->level; l > n->level; --l) {
    if (offer_stray && l == 1) {
      search_layer(q.data(), w, kLayerOneWidth, 1, found, dense, honour_connect_mask);
      if (!found.empty()) stray = found.front();
    }
    search_layer(q.data(), w, 1, l, found, dense, honour_connect_mask);
    if (!found.empty()) w.swap(found);
  }
  // First the node's own lists on every layer, top down; only then the
  // edges that lead to it, so a search that finds the node on some layer
  // always finds its lists written on that layer and below.
  // Layers above the entry point's top hold nobody to link to yet: the node's
  // lists stay empty there (it becomes the entry point), and a search on a
  // layer the entry point does not have would hand back a node of a lower
  // level as a neighbour on that layer.
  std::vector<absl::InlinedVector<InternalId, 64>> chosen(n->level + 1);
  // Each layer's candidates, for a protected in-edge when no chosen
  // neighbour can give one.
  std::vector<std::vector<FastCandidate>> near(n->level + 1);
  for (uint32_t l = std::min(n->level, e->level) + 1; l-- > 0;) {
    search_layer(q.data(), w, ef, l, found, dense, honour_connect_mask);
    near[l] = found;
    const size_t cap = l == 0 ? cap_layer0_ : cap_upper_;
    // Upper layers keep their lists full from the rejects (they carry the
    // greedy descent); layer 0 keeps only diverse neighbours.
    absl::InlinedVector<FastCandidate, 64> pool(found.begin(), found.end());
    if (l == 0 && stray && std::none_of(found.begin(), found.end(), [&](const FastCandidate& c) {
          return c.dense == stray->dense;
        }))
      pool.push_back(*stray);
    chosen[l].clear();
    for (const FastCandidate& c : select_neighbors_heuristic(pool, cap, /*backfill=*/l > 0))
      chosen[l].push_back(c.dense);
    // Merged, not overwritten: nodes linked in parallel may have added
    // themselves to this list already.
    merge_neighbors(*n, l, chosen[l], cap);
    if (!found.empty()) w.swap(found);
    if (l == 0) layer0 = w;
  }
  for (uint32_t l = 0; l <= n->level; ++l) {
    const size_t cap = l == 0 ? cap_layer0_ : cap_upper_;
    // Every chosen neighbour's record and list are requested before the
    // first is locked, so their reads overlap instead of following each lock.
    for (InternalId s : chosen[l]) prefetch_node(s, l);
    for (InternalId s : chosen[l]) (void)add_connection_safe(s, dense, l, cap);
    // Some neighbour must keep a protected edge back, on every layer, or the
    // node could be cut off there: when no chosen one took it (their lists
    // full, or holding as many protected edges as they may), the nearest
    // candidate with room is made to.
    adopt_from_nearest(dense, l, near[l]);
  }
  ensure_minimum_degree_layer0(dense, layer0);
  return layer0;
}

}  // namespace lirndb_index

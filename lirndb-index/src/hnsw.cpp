// HnswIndex: model, construction, insertion and edge upkeep. The searches
// are in hnsw_search.cpp.
#include "lirndb-index/src/hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>

#include <absl/container/flat_hash_set.h>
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

// Working f32 copies of two stored 16-bit vectors, outside layer searches.
struct ConvertPair {
  std::vector<float> a, b;
};
ConvertPair& convert_pair() {
  thread_local ConvertPair pair;
  return pair;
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
      split_cosine_(precision_ == Precision::F32 && config.metric == DistanceMetric::Cosine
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
      if (previous) pin_previous_entry(dense, previous->dense, previous->level);
      if (replaced != nullptr) *replaced = previous;
      return true;
    }
  }
}

NeighborList HnswIndex::neighbors(const HnswNode& node, uint32_t layer) const {
  if (layer == 0) {
    auto* words = reinterpret_cast<std::atomic<uint32_t>*>(
        const_cast<std::byte*>(reinterpret_cast<const std::byte*>(&node)) + sizeof(HnswNode));
    return NeighborList(words, storage_layer0_);
  }
  return NeighborList(node.upper + size_t{layer - 1} * NeighborList::words_for(cap_upper_),
                      cap_upper_);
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

const void* HnswIndex::vector_data(uint32_t slot) const {
  if (slot >= vector_count()) return nullptr;
  return vector_at(slot);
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

const float* HnswIndex::node_f32(const HnswNode& node, float* buffer) const {
  const void* data = vector_at(node.vector_slot);
  if (precision_ == Precision::F32) return static_cast<const float*>(data);
  widen_stored(data, buffer);
  return buffer;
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

void HnswIndex::map_node(VectorId id, InternalId dense) {
  const std::optional<InternalId> previous = nodes_.insert_or_assign(id, dense);
  if (previous && *previous != dense) {
    if (std::byte* slot = node_slab_.find(*previous)) {
      reinterpret_cast<HnswNode*>(slot)->state.fetch_or(HnswNode::kSuperseded,
                                                        std::memory_order_acq_rel);
    }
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
  map_node(id, *dense);

  // Link first, then raise: a concurrent search only ever starts from a
  // node whose lists are written.
  // Every layer takes the plain diversity rule: nearest-first layer-0 lists
  // crowd into one cluster, and the 1.2-widened rule on the upper layers
  // leaves too few links between clusters, so some searches descend into
  // the wrong cluster and miss every neighbour.
  link_node(*dense, entry_point(), config_.ef_construction, /*honour_connect_mask=*/true);
  raise_entry_point(*dense, level);

  if (config_.rng_config.enable_pq && !pq_trained_.load(std::memory_order_acquire) &&
      len() >= config_.rng_config.pq_train_threshold) {
    (void)train_product_quantization();  // retried by later inserts while untrained
  }
  schedule_insert_tasks(id, level);
  return {};
}

std::vector<FastCandidate> HnswIndex::link_node(InternalId dense, std::optional<EntryPoint> entry,
                                                size_t ef, bool honour_connect_mask) {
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
  for (uint32_t l = entry->level; l > n->level; --l) {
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

// ---------------------------------------------------------------------------
// Neighbour selection and edge upkeep.

float HnswIndex::stored_distance(const HnswNode& a, const HnswNode& b) const {
  ConvertPair& buf = convert_pair();
  if (precision_ != Precision::F32) {
    buf.a.resize(dimension_);
    buf.b.resize(dimension_);
  }
  const float* va = node_f32(a, buf.a.data());
  const float* vb = node_f32(b, buf.b.data());
  return f32_distance(va, vb);
}

float HnswIndex::edge_distance(const HnswNode& a, const HnswNode& b) const {
  if (pq_trained_.load(std::memory_order_acquire)) {
    // A codebook is only trained on F32 storage, so both vectors are read in
    // place.
    const auto* va = static_cast<const float*>(vector_data(a.vector_slot));
    const auto* vb = static_cast<const float*>(vector_data(b.vector_slot));
    if (precision_ == Precision::F32 && va != nullptr && vb != nullptr) return pq_distance(va, vb);
    return calculate_distance_pq(node_vector(a), node_vector(b));
  }
  return stored_distance(a, b);
}

HnswIndex::EdgeDistances::EdgeDistances(const HnswIndex& index, const HnswNode& owner)
    : index_(index), owner_(owner) {
  if (index.split_cosine_.norm == nullptr || index.pq_trained_.load(std::memory_order_acquire))
    return;
  owner_vector_ = reinterpret_cast<const float*>(index.vector_at(owner.vector_slot));
  if (owner_vector_ != nullptr)
    owner_norm_ = index.split_cosine_.norm(owner_vector_, static_cast<size_t>(index.dimension_));
}

float HnswIndex::EdgeDistances::operator()(const HnswNode& other) const {
  if (owner_vector_ == nullptr) return index_.edge_distance(owner_, other);
  const auto* v = reinterpret_cast<const float*>(index_.vector_at(other.vector_slot));
  const size_t dim = static_cast<size_t>(index_.dimension_);
  return index_.split_cosine_.with_norms(owner_vector_, v, dim, owner_norm_,
                                         index_.split_cosine_.norm(v, dim));
}

bool HnswIndex::is_protected(const HnswNode& owner, uint32_t layer, InternalId entry,
                             InternalId pinned) const {
  if (entry == pinned) return true;
  const HnswNode* e = node(entry);
  return e != nullptr && e->level >= layer && neighbors(*e, layer).parent() == owner.dense_id;
}

HnswIndex::Worst HnswIndex::worst_unprotected(const NeighborList::Writer& w, const HnswNode& owner,
                                              uint32_t layer) const {
  Worst worst{-std::numeric_limits<float>::infinity(), 0, false};
  const InternalId pinned = w.pinned();
  for (uint32_t i = 0, n = w.size(); i < n; ++i) {
    const InternalId id = w.at(i);
    const HnswNode* e = node(id);
    if (e == nullptr || is_protected(owner, layer, id, pinned)) continue;
    const float d = stored_distance(owner, *e);
    if (d > worst.distance) worst = Worst{d, i, true};
  }
  return worst;
}

bool HnswIndex::add_connection_safe(InternalId from, InternalId to, uint32_t layer, size_t cap) {
  if (from == to) return false;
  const HnswNode* t = node(to);
  const HnswNode* f = node(from);
  if (t == nullptr || f == nullptr || layer > f->level || layer > t->level) return false;
  NeighborList list = neighbors(*f, layer);
  NeighborList::Writer w(list);
  bool holds = w.contains(to);
  if (!holds && w.size() < std::min<size_t>(cap, list.capacity())) holds = w.append(to);
  if (!holds) holds = try_replace_worst_neighbor(w, *f, to, layer, cap);
  // Adopted while from's list is held, so no change can slip in between.
  if (holds) adopt_child(w, *f, *t, layer);
  return holds;
}

uint32_t HnswIndex::protected_limit(uint32_t layer) const {
  const uint32_t cap = layer == 0 ? cap_layer0_ : cap_upper_;
  const uint32_t storage = layer == 0 ? storage_layer0_ : cap_upper_;
  return std::max<uint32_t>(1, std::min(storage - 1, std::max<uint32_t>(cap / 2, 2)));
}

template <class At>
bool HnswIndex::room_for_protected(const HnswNode& owner, uint32_t layer, uint32_t n, At&& at,
                                   InternalId pinned, InternalId except) const {
  // A list no longer than the limit has room whatever it holds; only a
  // longer one needs its protected entries counted.
  const uint32_t limit = protected_limit(layer);
  if (n <= limit) return true;
  uint32_t taken = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const InternalId id = at(i);
    taken += id != except && is_protected(owner, layer, id, pinned);
  }
  return taken < limit;
}

void HnswIndex::adopt_child(const NeighborList::Writer& w, const HnswNode& owner,
                            const HnswNode& child, uint32_t layer) const {
  const NeighborList own = neighbors(child, layer);
  if (own.parent() != kNoInternalId) return;
  // The child is in the list but not protected yet: it is not counted.
  if (room_for_protected(
          owner, layer, w.size(), [&](uint32_t i) { return w.at(i); }, w.pinned(), child.dense_id))
    own.adopt_parent(owner.dense_id);
}

void HnswIndex::adopt_from_nearest(InternalId dense, uint32_t layer,
                                   std::span<const FastCandidate> candidates) {
  const HnswNode* n = node(dense);
  if (n == nullptr || layer > n->level) return;
  const NeighborList own = neighbors(*n, layer);
  if (own.parent() != kNoInternalId || candidates.empty()) return;
  std::vector<FastCandidate> order(candidates.begin(), candidates.end());
  std::stable_sort(order.begin(), order.end(), [](const FastCandidate& a, const FastCandidate& b) {
    return total_less(a.distance, b.distance);
  });
  for (size_t i = 0; i < order.size() && own.parent() == kNoInternalId; ++i)
    (void)force_add_reverse_edge(dense, order[i].dense, layer);
  if (own.parent() != kNoInternalId) return;
  // Every candidate holds as many children as it may. Every list can take
  // protected_limit >= 2 of them and each node needs one, so room exists on
  // the layer; it is sought outward from the candidates, breadth first, and
  // only lists that have room are asked, so no other list is changed.
  absl::flat_hash_set<InternalId> seen{dense};
  std::vector<InternalId> queue;
  for (const FastCandidate& c : order)
    if (seen.insert(c.dense).second) queue.push_back(c.dense);
  const size_t tried = queue.size();
  std::vector<InternalId> buf(std::max(storage_layer0_, cap_upper_));
  for (size_t head = 0; head < queue.size() && own.parent() == kNoInternalId; ++head) {
    const HnswNode* e = node(queue[head]);
    if (e == nullptr || e->level < layer) continue;
    const NeighborList list = neighbors(*e, layer);
    const uint32_t count = list.read(buf.data());
    // A momentary answer: adopt_child decides again under the list's lock.
    if (head >= tried &&
        room_for_protected(
            *e, layer, count, [&](uint32_t i) { return buf[i]; }, list.pinned(), kNoInternalId))
      (void)force_add_reverse_edge(dense, queue[head], layer);
    for (uint32_t i = 0; i < count; ++i)
      if (seen.insert(buf[i]).second) queue.push_back(buf[i]);
  }
}

bool HnswIndex::try_replace_worst_neighbor(NeighborList::Writer& w, const HnswNode& from,
                                           InternalId to, uint32_t layer, size_t cap) {
  const HnswNode* t = node(to);
  if (t == nullptr || to == from.dense_id) return false;
  // Protected entries stay. The others compete with `to`, nearest first: an
  // entry is kept unless an already kept one lies closer to it than `from`
  // does. Plain "drop the farthest" would cut every long link first and
  // leave regions of the graph without a way in.
  absl::InlinedVector<InternalId, 64> kept;
  absl::InlinedVector<FastCandidate, 64> pool;
  const InternalId pinned = w.pinned();
  // The entries' records and vectors are requested all at once, so their
  // memory reads overlap instead of each distance waiting for its own (the
  // list is held meanwhile, so this wait is also every other writer's).
  for (uint32_t i = 0, n = w.size(); i < n; ++i) prefetch_record_and_vector(w.at(i));
  const EdgeDistances from_distance(*this, from);
  pool.push_back({from_distance(*t), to});
  for (uint32_t i = 0, n = w.size(); i < n; ++i) {
    const InternalId id = w.at(i);
    const HnswNode* e = node(id);
    if (e == nullptr) continue;
    if (is_protected(from, layer, id, pinned)) {
      kept.push_back(id);
    } else {
      pool.push_back({from_distance(*e), id});
    }
  }
  const size_t room = std::min<size_t>(cap, w.capacity());
  const absl::InlinedVector<FastCandidate, 64> chosen = select_neighbors_heuristic(
      pool, room > kept.size() ? room - kept.size() : 0, /*backfill=*/false);
  bool holds = false;
  for (const auto& c : chosen) holds |= c.dense == to;
  if (!holds && chosen.size() + 1 == pool.size()) return false;  // nothing would change
  for (const auto& c : chosen) kept.push_back(c.dense);
  w.assign(kept.data(), kept.size());
  return holds;
}

bool HnswIndex::force_add_reverse_edge(InternalId new_node, InternalId neighbour, uint32_t layer) {
  if (new_node == neighbour) return false;
  const HnswNode* b = node(neighbour);
  const HnswNode* nn = node(new_node);
  if (b == nullptr || nn == nullptr || layer > b->level || layer > nn->level) return false;
  const uint32_t cap = layer == 0 ? cap_layer0_ : cap_upper_;
  NeighborList::Writer w(neighbors(*b, layer));
  bool holds = w.contains(new_node);
  if (!holds && w.size() < cap) holds = w.append(new_node);
  if (!holds) {
    const Worst worst = worst_unprotected(w, *b, layer);
    if (worst.found && worst.distance > stored_distance(*b, *nn)) {
      w.set(worst.pos, new_node);
      holds = true;
    } else if (w.append(new_node)) {
      holds = true;  // past the cap, up to the list's storage bound
    } else if (worst.found) {
      w.set(worst.pos, new_node);  // at the bound: the farthest entry makes room
      holds = true;
    }
  }
  if (holds) adopt_child(w, *b, *nn, layer);
  return holds;
}

void HnswIndex::ensure_minimum_degree_layer0(InternalId new_node,
                                             std::span<const FastCandidate> candidates) {
  const HnswNode* nn = node(new_node);
  if (nn == nullptr) return;
  // A parent means a neighbour keeps a protected edge back already.
  if (neighbors(*nn, 0).parent() != kNoInternalId) return;
  std::vector<InternalId> mine(storage_layer0_);
  const uint32_t count = neighbors(*nn, 0).read(mine.data());
  mine.resize(count);
  std::erase_if(mine, [&](InternalId d) { return node(d) == nullptr; });

  auto adopted = [&] { return neighbors(*nn, 0).parent() != kNoInternalId; };
  if (!mine.empty()) {
    for (InternalId r : mine)
      if (force_add_reverse_edge(new_node, r) && adopted()) return;
    adopt_from_nearest(new_node, 0, candidates);
    return;
  }

  std::optional<InternalId> target;
  float best = 0.0f;
  for (const FastCandidate& c : candidates) {
    if (c.dense == new_node || node(c.dense) == nullptr) continue;
    if (!target || total_less(c.distance, best)) {
      target = c.dense;
      best = c.distance;
    }
  }
  if (!target) {
    if (len() < 2) return;
    const std::optional<EntryPoint> e = entry_point();
    if (!e || e->dense == new_node || node(e->dense) == nullptr) return;
    target = e->dense;
  }
  {
    NeighborList::Writer w(neighbors(*nn, 0));
    if (w.size() == 0) {
      w.append(*target);
      w.mark_changed();
    }
  }
  if (!force_add_reverse_edge(new_node, *target) || !adopted())
    adopt_from_nearest(new_node, 0, candidates);
}

void HnswIndex::pin_previous_entry(InternalId dense, InternalId previous, uint32_t previous_level) {
  const HnswNode* n = node(dense);
  const HnswNode* p = node(previous);
  if (n == nullptr || p == nullptr || dense == previous) return;
  const uint32_t top = std::min(n->level, previous_level);
  for (uint32_t l = 0; l <= top; ++l) {
    NeighborList list = neighbors(*n, l);
    NeighborList::Writer w(list);
    bool holds = w.contains(previous) || w.append(previous);
    if (!holds) {
      const Worst worst = worst_unprotected(w, *n, l);
      if (worst.found) {
        w.set(worst.pos, previous);
        holds = true;
      }
    }
    if (holds) w.pin(previous);
  }
}

absl::InlinedVector<FastCandidate, 64> HnswIndex::select_neighbors_heuristic(
    absl::InlinedVector<FastCandidate, 64>& pool, size_t room, bool backfill) const {
  std::stable_sort(pool.begin(), pool.end(), [](const FastCandidate& a, const FastCandidate& b) {
    return total_less(a.distance, b.distance);
  });
  absl::InlinedVector<FastCandidate, 64> chosen, rejected;
  // Plain f32 distances read both vectors straight from their slots (a
  // node's vector slot is its dense number), without the node records.
  const bool plain = precision_ == Precision::F32 && !pq_trained_.load(std::memory_order_acquire);
  // With the cosine metric each vector's norm is taken once per call instead
  // of twice per pair it is measured in (the distances stay bit for bit).
  const bool split = plain && split_cosine_.norm != nullptr;
  const size_t dim = static_cast<size_t>(dimension_);
  absl::InlinedVector<float, 64> chosen_norms;
  // Candidates are requested a few places ahead of their turn: after a long
  // search their vectors have mostly left the cache.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < std::min(kAhead, pool.size()); ++i)
    prefetch_record_and_vector(pool[i].dense);
  for (size_t i = 0; i < pool.size(); ++i) {
    const FastCandidate& x = pool[i];
    if (chosen.size() >= room) break;
    if (i + kAhead < pool.size()) prefetch_record_and_vector(pool[i + kAhead].dense);
    const HnswNode* xn = node(x.dense);
    if (xn == nullptr) continue;
    const auto* xv = reinterpret_cast<const float*>(vector_at(x.dense));
    const float x_norm = split ? split_cosine_.norm(xv, dim) : 0.0f;
    bool diverse = true;
    for (size_t k = 0; k < chosen.size(); ++k) {
      const InternalId s = chosen[k].dense;
      const auto* sv = reinterpret_cast<const float*>(vector_at(s));
      const float d = split   ? split_cosine_.with_norms(xv, sv, dim, x_norm, chosen_norms[k])
                      : plain ? f32_distance(xv, sv)
                              : edge_distance(*xn, *node(s));
      if (d < x.distance) {
        diverse = false;
        break;
      }
    }
    if (diverse) {
      chosen.push_back(x);
      if (split) chosen_norms.push_back(x_norm);
    } else if (backfill) {
      rejected.push_back(x);
    }
  }
  for (size_t i = 0; i < rejected.size() && chosen.size() < room; ++i)
    chosen.push_back(rejected[i]);
  return chosen;
}

void HnswIndex::merge_neighbors(const HnswNode& owner, uint32_t layer,
                                std::span<const InternalId> chosen, size_t cap) {
  NeighborList list = neighbors(owner, layer);
  NeighborList::Writer w(list);
  const size_t room = std::min<size_t>(std::max<size_t>(cap, 1), list.capacity());
  absl::InlinedVector<InternalId, 64> kept, others;
  const InternalId pinned = w.pinned();
  for (uint32_t i = 0, n = w.size(); i < n; ++i) {
    const InternalId id = w.at(i);
    if (is_protected(owner, layer, id, pinned)) kept.push_back(id);
  }
  auto add = [&](InternalId id) {
    if (id == owner.dense_id || node(id) == nullptr) return;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) return;
    if (std::find(others.begin(), others.end(), id) != others.end()) return;
    others.push_back(id);
  };
  for (InternalId id : chosen) add(id);
  for (uint32_t i = 0, n = w.size(); i < n; ++i) add(w.at(i));
  if (kept.size() + others.size() > room) {
    for (InternalId id : others) prefetch_record_and_vector(id);
    absl::InlinedVector<FastCandidate, 64> pool;
    const EdgeDistances owner_distance(*this, owner);
    for (InternalId id : others) pool.push_back({owner_distance(*node(id)), id});
    const size_t left = room > kept.size() ? room - kept.size() : 0;
    others.clear();
    for (const FastCandidate& c : select_neighbors_heuristic(pool, left, /*backfill=*/true))
      others.push_back(c.dense);
  }
  for (InternalId id : others) {
    if (kept.size() >= list.capacity()) break;
    kept.push_back(id);
  }
  w.assign(kept.data(), kept.size());
  w.mark_changed();
}

void HnswIndex::assign_keeping_protected(const HnswNode& owner, uint32_t layer,
                                         std::span<const InternalId> ids) {
  NeighborList list = neighbors(owner, layer);
  NeighborList::Writer w(list);
  absl::InlinedVector<InternalId, 64> next;
  const InternalId pinned = w.pinned();
  for (uint32_t i = 0, n = w.size(); i < n; ++i)
    if (is_protected(owner, layer, w.at(i), pinned)) next.push_back(w.at(i));
  for (InternalId id : ids) {
    if (next.size() >= list.capacity()) break;
    if (id != owner.dense_id && std::find(next.begin(), next.end(), id) == next.end())
      next.push_back(id);
  }
  w.assign(next.data(), next.size());
  w.mark_changed();
}

}  // namespace lirndb_index

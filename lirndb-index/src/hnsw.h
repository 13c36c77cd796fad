// HnswIndex: an in-memory HNSW graph of vectors, searched by k nearest
// neighbours. Nodes are only ever added; the index grows until it is dropped.
//
// Storage (all of it append-only, so no reader ever waits for a writer):
//  - Node records live in a ChunkedSlab indexed by dense number. A record is
//    written once, then published by setting kPublished in `state` (release);
//    readers accept a record only after seeing that bit (acquire). A record's
//    address never changes, so `const HnswNode*` stays valid for the life of
//    the index. The layer-0 neighbour list sits in the same slot, right
//    after the record; the lists of layers 1..level are one block per node.
//  - A node's stored vector sits in its slot too, after the layer-0 list
//    (vector slot = dense number), in the index precision (f32, or 16-bit
//    words for F16/BF16), already normalised where the configuration asks
//    for it. Keeping list and vector in one slot means a search that has
//    measured a node finds its list in the same page when it expands it.
//    A vector is written before its node is published and never changes
//    after.
//  - NodeMap maps an id to the dense number that currently stands for it.
//  - Neighbour lists are NeighborList sequence locks (see neighbor_list.h).
//
// Locks, and why none is ever taken twice by one thread:
//  - insert_lock_ serialises whole insert() calls and bulk batches
//    (insert_batch_contiguous_bulk); neither calls into a path that takes it
//    again. The kept connect mask is under it.
//  - connect_mask_mu_ and pending_mu_ are leaves: held to swap or read one
//    pointer or list, calling out to nothing.
//  - Each neighbour list's writer lock is held for one list change only; no
//    other list is taken while it is held, only leaf locks (the PQ codebook's
//    read lock inside a distance).
//  - NodeMap shard locks and the slabs' growth mutexes are leaves: held for
//    one look-up, update or mapping, calling out to nothing.
//  - Searches take no lock at all (lock-free reads of published slots and
//    sequence-locked list copies), so parallel work started by a search can
//    never wait on a lock its caller holds. Parallel regions are run inside
//    tbb::this_task_arena::isolate all the same.
//
// Members under a mutex name it in ABSL_GUARDED_BY, and clang's
// -Wthread-safety checks every access. What it cannot see, and holds all the
// same:
//  - a bulk batch's MaskReset writes spare_connect_mask_ from its destructor,
//    which runs inside the batch's own hold of insert_lock_;
//  - the worker tasks of a bulk batch run while their caller holds
//    insert_lock_ and read nothing under it;
//  - neighbour lists are sequence locks (neighbor_list.h) and the sketch's
//    mutex is only ever tried (exact_sketch.h): neither can block a holder of
//    another lock.
//
// Graph invariants (kept by every edge operation here):
//  - a list never holds its own node; ids in one list are distinct;
//  - layer-0 lists hold at most 2 * max_connections_layer0 entries (forced
//    reverse edges may pass the cap up to that bound), upper lists at most
//    max_connections;
//  - every node stays reachable from the entry point: each linked node has a
//    protected in-edge on each of its layers (its list's `parent`), and each
//    entry point keeps a pinned edge to the one it replaced (see
//    neighbor_list.h). Edge upkeep never removes a protected edge, and code
//    that rewrites a whole list must keep them (assign_keeping_protected);
//  - the entry point always names a published node: a node is published,
//    then linked, and only then may it become the entry point; the entry
//    point's level and dense number are read from the one atomic word.
//
// Re-inserted ids: insert() accepts an id that is already present. The new
// node takes the id in the node map; the older node is marked superseded. It
// stays in the graph (edges through it keep the graph connected) but is
// never reported by a search, so results hold each id at most once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "lirndb-core/mutex.h"
#include "lirndb-index/src/chunked_slab.h"
#include "lirndb-index/src/exact_sketch.h"
#include "lirndb-index/src/index_result.h"
#include "lirndb-index/src/index_stats.h"
#include "lirndb-index/src/internal_id.h"
#include "lirndb-index/src/neighbor_list.h"
#include "lirndb-index/src/node_map.h"
#include "lirndb-index/src/scratch_buffers.h"
#include "lirndb-index/src/simd_distance.h"
#include "lirndb-index/src/vector_quantized.h"

namespace lirndb_index {

struct ExactRows;

class RngOptimizationScheduler;
class ProductQuantizationCodebook;

// Flags 1, 2, 3, 5 and 6 are carried and copied; nothing reads them.
struct RngOptimizationConfig {
  bool flag_1 = true;
  bool flag_2 = true;
  bool flag_3 = true;
  // With Cosine: stored vectors and queries are scaled to unit length and the
  // graph distance is 1 - dot product. No effect under the other metrics.
  bool normalize_vectors = true;
  bool flag_5 = false;
  bool flag_6 = false;
  // insert() trains a product-quantization codebook once pq_train_threshold
  // nodes exist.
  bool enable_pq = false;
  uint64_t pq_segments = 8;
  uint64_t pq_bits = 8;
  uint64_t pq_train_threshold = 50000;
};

// The default level multiplier: 1 / ln 32 (bits 0x3E93BB63).
inline constexpr float kDefaultLevelMultiplier = 0.28853902f;

struct HnswConfig {
  uint64_t max_connections = 32;         // M: neighbour cap of layers 1 and up
  uint64_t max_connections_layer0 = 64;  // M0: cap of layer 0, heuristic threshold
  uint64_t ef_construction = 256;        // candidate list size while inserting
  uint64_t ef_search = 500;              // initial candidate list size of search
  float level_multiplier = kDefaultLevelMultiplier;
  DistanceMetric metric = DistanceMetric::Cosine;
  std::optional<Precision> precision = Precision::F32;  // absent means F32
  RngOptimizationConfig rng_config;
};

// One node of the graph. Lives in the node slab; see the header comment.
struct HnswNode {
  static constexpr uint32_t kPublished = 1;
  static constexpr uint32_t kSuperseded = 2;

  VectorId id;
  InternalId dense_id;
  uint32_t vector_slot;
  uint32_t level;                // top layer, 0 to 16
  std::atomic<uint32_t> state;   // kPublished | kSuperseded
  std::atomic<uint32_t>* upper;  // lists of layers 1..level; null at level 0
  // Norm of the stored vector's elements from kTailFrom on (as f32, rounded
  // up), which bounds the exact scan's cosine and dot distances; written by
  // store_vector and the snapshot builder, 0 where unknown (a zero tail is kept as the least
  // positive float).
  static constexpr size_t kTailFrom = 32;
  float tail_norm;

  bool superseded() const { return state.load(std::memory_order_acquire) & kSuperseded; }
  // Published and not superseded: a node searches may report.
  bool current() const {
    return (state.load(std::memory_order_acquire) & (kPublished | kSuperseded)) == kPublished;
  }
};

struct SearchHit {
  VectorId id;
  float distance;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The entry point as read from the packed entry word.
struct EntryPoint {
  InternalId dense;
  uint32_t level;
};

// What a walk of the graph from the entry point reaches. An id counts as
// reached when the node that currently stands for it was reached.
struct ConnectivityReport {
  uint64_t reachable = 0;             // distinct ids reached, the entry's included
  uint64_t total = 0;                 // node count when the walk started
  std::vector<VectorId> unreachable;  // ids not reached, in node-map order
};

// Candidates of the dense-number layer searches, nearest first.
using CandidateList = absl::InlinedVector<FastCandidate, 64>;

class HnswIndex {
 public:
  // Entry word: bit 63 = an entry exists, bits 56..62 its level, bits 0..31
  // its dense number. 0 = empty index.
  static constexpr uint64_t kEntryPresent = uint64_t{1} << 63;
  static constexpr uint32_t kMaxLevel = 16;
  // Caps above this are clamped so that a node's lists stay allocatable.
  static constexpr uint64_t kMaxListCap = 1024;
  // The longest vector a node can hold (its slot must fit a slab chunk); an
  // index of a larger dimension refuses every insert.
  static constexpr uint64_t kMaxDimension = uint64_t{1} << 28;

  // The constructor is the index's `new`: it never fails and validates
  // nothing (a dimension or caps of 0 are kept).
  HnswIndex(uint64_t dimension, HnswConfig config);
  ~HnswIndex();
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  // ---- Insertion -------------------------------------------------------
  // Adds one vector and links it into the graph before returning. Errors:
  // "Vector dimension mismatch: expected {}, got {}", "Invalid vector id: {}"
  // for the empty marker, "Index is full: {} nodes", "Out of memory: {}".
  IndexStatus insert(VectorId id, std::vector<float> vector);

  // Batch insertion (hnsw_batch.cpp): adds n vectors, row i at vectors[i * dim, (i + 1) * dim).
  // While the index holds fewer than 2 * M0 nodes the first rows go through insert() one at a time
  // (the scaffold); the rest are prepared, stored and linked in parallel on the process-wide pool
  // under the insert lock. Returns the number of vectors taken. Errors, before anything is stored:
  // "Vector data size mismatch: expected {} floats, got {}",
  // "Dimension mismatch: expected {}, got {}" (dim differs from dimension()),
  // "Invalid vector id: {}" (the empty marker), "Index is full: {} nodes".
  // Repeated ids: the later row in input order takes the id.
  IndexResult<uint64_t> insert_batch_contiguous(std::span<const VectorId> ids,
                                                std::span<const float> vectors, uint64_t dim);

  // Inserts one vector without the insert lock, refusing an id that is
  // present. The check and the mapping are one atomic step, so of concurrent
  // calls with one id exactly one succeeds. Errors: "Dimension mismatch:
  // expected {}, got {}", "Duplicate ID: {}", "Invalid vector id: {}",
  // "Index is full: {} nodes", "Out of memory: {}".
  IndexStatus insert_one_from_slice(VectorId id, std::span<const float> vector);

  // Makes random_level() deterministic: the i-th draw after this call is a
  // fixed function of (seed, i). Draws from concurrent threads interleave;
  // a bulk batch reserves one draw per row, so row i's level does not
  // depend on the thread count, and its link order follows from the seed.
  void seed_level_generator(uint64_t seed);

  // ---- Searches ----------------------------------------------------------
  // At most k hits, nearest first. Small indexes are scanned exhaustively;
  // both paths report the same distance: Euclidean distance, cosine distance
  // (1 - dot on normalising indexes) or the negated dot product.
  IndexResult<std::vector<SearchHit>> search(std::span<const float> query, uint64_t k) const;
  // The k nearest current nodes by calculate_distance in f32: the index's
  // own kernel on the stored vectors, against the query in stored form
  // (normalised on a normalising index), so Euclidean distance, cosine
  // distance or the negated dot product, bit for bit what the kernel gives.
  // Every node is accounted for (a node whose prefix bound already lies
  // beyond the k-th best is passed over unmeasured, exact_scan.h); one
  // thread. Equal distances by ascending dense number, NaN last.
  IndexResult<std::vector<SearchHit>> search_exact(std::span<const float> query, uint64_t k) const;
  // Every node measured in f64 with compensated sums, in parallel, against
  // the query as given (never normalised): Euclidean distance, 1 - cosine
  // with both norms, or the negated dot. Ties by ascending id, NaN last.
  IndexResult<std::vector<SearchHit>> search_exact_f64(std::span<const float> query,
                                                       uint64_t k) const;

  // The lean graph search (hnsw_fast_search.cpp): no exhaustive scan, no pending links, no metrics.
  // k nearest over raw f32 vectors: the query is used as given (not
  // normalised) and distances are the metric's own (cosine distance,
  // Euclidean distance, negated dot). No exhaustive scan, no metrics.
  // Errors: "Query dimension mismatch: expected {}, got {}",
  // "Entry point not found in dense array", "Vector not found" (the index
  // does not store f32 vectors).
  IndexResult<std::vector<SearchHit>> search_fast(std::span<const float> query, uint64_t k) const;
  // The lean graph search over the flat layer-0 snapshot: search_fast with
  // layer 0 searched over the flat neighbour cache while
  // flat_cache_ready(); exactly search_fast otherwise.
  IndexResult<std::vector<SearchHit>> search_ultra(std::span<const float> query, uint64_t k) const;
  // Snapshot of every node's layer-0 list, flat_stride() slots per dense
  // number (0xFFFFFFFF = empty), read by search_ultra(). The stride is
  // 2 * max_connections, widened to the longest layer-0 list at the build so
  // that no row is cut short (layer-0 lists are capped independently of M).
  // False when the snapshot could not be allocated; the previous one stays.
  bool build_flat_neighbor_cache();

  // ---- Settings ----------------------------------------------------------
  uint64_t ef_search() const { return ef_search_.load(std::memory_order_relaxed); }
  void set_ef_search(uint64_t ef) { ef_search_.store(ef, std::memory_order_relaxed); }

  // ---- Model and stats ---------------------------------------------------
  uint64_t dimension() const { return dimension_; }
  const HnswConfig& config() const { return config_; }
  Precision precision() const { return precision_; }
  // Distinct ids.
  size_t len() const { return nodes_.size(); }
  // One past the highest dense number that holds (or may hold) a node.
  uint64_t node_extent() const {
    return std::max(dense_count(), node_extent_.load(std::memory_order_acquire));
  }
  // Node count, top level, dimension and mean list length over the node
  // map (hnsw_stats.cpp). Read-only; meant for an index nothing else changes.
  IndexStats stats() const;

 private:
  // Loading builds and saving reads the index through these two alone.
  friend class SnapshotBuilder;
  friend class SnapshotReader;
  // Tests only (tests/index/support/hnsw_peer.h): the building blocks,
  // edge operations, diagnostics and raw storage below, which nothing
  // outside the index uses.
  friend class HnswIndexPeer;
  friend class GraphChange;

  // ---- Level draws and quantization ----------------------------------------
  // A level in 0..16: floor(-ln U * level_multiplier), U uniform in
  // [2^-1022, 1). Drawn from a per-thread generator seeded by the operating
  // system, or from the seeded sequence after seed_level_generator().
  uint32_t random_level() const;
  IndexStatus train_product_quantization();

  // ---- Deferred connections and repair (hnsw_repair.cpp) ----------------
  // Links the nodes waiting in the pending list (their vectors stored and
  // nodes published and mapped), then repairs unreachable nodes.
  void build_pending_connections();
  // Queues a stored node for build_pending_connections. No insertion path
  // of the index defers its nodes; this is for callers that store nodes
  // without linking them.
  void add_pending(VectorId id, InternalId dense);
  bool has_pending() const { return pending_count_.load(std::memory_order_acquire) != 0; }
  // Walks every layer from the entry point.
  ConnectivityReport diagnose_connectivity() const;
  // Links every unreachable node again on layer 0 (to its nearest nodes, each
  // of which links back). Returns how many were linked.
  uint64_t repair_connectivity();

  // The flat layer-0 snapshot of build_flat_neighbor_cache().
  // True while the last snapshot still matches the graph: any insertion that
  // starts after (or was running during) the build clears it.
  bool flat_cache_ready() const;
  // The last snapshot (empty before the first build).
  std::shared_ptr<const std::vector<uint32_t>> flat_neighbors() const;
  // The last snapshot with its stride, read together (null before the first build).
  std::pair<std::shared_ptr<const std::vector<uint32_t>>, uint64_t> flat_snapshot() const;
  // Slots per node of the last flat layer-0 snapshot (2 * max_connections
  // before the first build).
  uint64_t flat_stride() const;

  // ---- Layer searches on dense numbers (hnsw_fast_search.cpp) -------------
  // Best-first search of one layer from entries (distances taken as given):
  // at most ef candidates, nearest first, equal distances by descending
  // dense number.
  CandidateList search_layer_with_scratch(std::span<const float> query,
                                          std::span<const FastCandidate> entries, size_t ef,
                                          uint32_t layer) const;
  // The same on layer 0 over a flat cache with the given stride: a node's
  // neighbours are cache[d * stride, (d + 1) * stride) up to the first
  // 0xFFFFFFFF; a row that ends beyond the cache is not expanded.
  CandidateList search_layer0_flat_cache(std::span<const float> query,
                                         std::span<const FastCandidate> entries, size_t ef,
                                         uint64_t stride, std::span<const uint32_t> cache) const;
  // How a list of hits orders equal distances. The scratch-buffer searches
  // keep the order of their layer search (descending dense number); search
  // lists them in descending id order on its graph path and its scan alike.
  enum class TieOrder { kCandidates, kDescendingId };
  // The first k candidates of a list in ascending distance as (id, distance)
  // hits, in the list's order: numbers without a current node are skipped
  // (superseded nodes are never reported), and an id that stands twice (a
  // node superseded while the search ran, next to its successor) is reported
  // once, at its nearest place. With kDescendingId, equal distances are then
  // put in descending id order.
  std::vector<SearchHit> fast_candidates_to_results(std::span<const FastCandidate> candidates,
                                                    uint64_t k,
                                                    TieOrder ties = TieOrder::kCandidates) const;

  // The most nodes search answers with graph_distance_scan, for this
  // index's dimension.
  uint64_t graph_distance_scan_limit() const;

  // ---- Layer search and edge upkeep (used by every linking path) -------
  // A query in the index's stored form (precision round trip, unit length
  // on normalising indexes) as f32, ready for graph_distance().
  std::vector<float> prepare_query(std::span<const float> query) const;
  // Distance between a prepared query and a published node, as every graph
  // path computes it. NaN ranks as +infinity.
  // wide must hold dimension() floats when the index stores 16-bit forms.
  float graph_distance(const float* query, const HnswNode& node, float* wide) const;
  float graph_distance(const float* query, InternalId dense) const;
  // calculate_distance of two f32 forms of stored vectors (dimension() each).
  // F32: index_distance_f32; 16-bit forms take the precision-aware formulas
  // on their widened values.
  float f32_distance(const float* a, const float* b) const {
    return stored_distance_fn_(a, b, static_cast<size_t>(dimension_));
  }

  // Best-first search confined to one layer, from entries (their distances
  // are taken as given). Writes at most ef candidates, nearest first, into
  // out. Nodes whose dense number is `exclude` are neither expanded nor
  // returned. With honour_connect_mask, neighbours whose connect-mask byte is
  // 0 are passed over while bulk_connecting is set.
  void search_layer(const float* query, std::span<const FastCandidate> entries, size_t ef,
                    uint32_t layer, std::vector<FastCandidate>& out,
                    InternalId exclude = kNoInternalId, bool honour_connect_mask = false) const;
  // search_exact's ceiling on the k-th distance: the keep-th smallest
  // distance, by the exact walk's kernel, of the current nodes a short graph
  // search finds; infinity when it finds fewer or the graph has no entry.
  // Searches of at most kExactSeedMax results take one, with a layer-0
  // width of at least kExactSeedEf.
  float exact_ceiling(const float* query, size_t keep) const;
  static constexpr size_t kExactSeedMax = 256, kExactSeedEf = 32;

  // Links a published, mapped node into every layer from entry (nothing when
  // entry is absent or is the node itself), searching with ef_construction;
  // its neighbours are chosen with the diversity rule on every layer.
  void connect_node_fast(VectorId id, const HnswNode& node, std::optional<EntryPoint> entry);

  // Edge from -> to on layer, within cap (pruning from's list when it is
  // full, see try_replace_worst_neighbor). True when from's list holds to
  // afterwards; to then takes from as its parent on that layer (adopt_child).
  bool add_connection_safe(InternalId from, InternalId to, uint32_t layer, size_t cap);
  // With w holding from's full list on layer: makes room for to by pruning.
  // Protected entries stay; the other entries and to are taken nearest first,
  // each kept unless a kept one lies closer to it than from, up to cap; an
  // entry so passed over whose closer kept one does not link to it takes
  // the room left but one place (a drop must not cut the entry's way in;
  // the free place takes the next link without a prune). True
  // when to is in the list afterwards; the list is unchanged when nothing
  // but to would be dropped.
  bool try_replace_worst_neighbor(NeighborList::Writer& w, const HnswNode& from, InternalId to,
                                  uint32_t layer, size_t cap);
  // Makes neighbour's list on layer hold new_node: appended below the cap,
  // otherwise replacing a farther unprotected entry, otherwise appended past
  // the cap up to the storage bound (2 * M0 on layer 0), and at that bound
  // replacing the farthest unprotected entry. True when the list holds it;
  // new_node then takes neighbour as its parent (adopt_child).
  bool force_add_reverse_edge(InternalId new_node, InternalId neighbour, uint32_t layer = 0);
  // After linking: new_node gets a layer-0 neighbour when any other node can
  // be found, and one of its layer-0 neighbours links back.
  void ensure_minimum_degree_layer0(InternalId new_node, std::span<const FastCandidate> candidates);
  // Adoption lets at most this many protected entries (the pinned one
  // counted) into one list on layer: half the cap (at least 2), and below the
  // storage bound, so every list keeps a slot that a new node can take and
  // hold a protected edge in, and half its room for the diversity rule.
  // Unbounded, the nearest neighbour of many nodes filled its whole list with
  // its children: its later neighbours then found no list that could give
  // them a protected in-edge and were cut off, and the list kept no edge
  // chosen for diversity. On a 1M x 128 Gaussian mixture (M 16) recall@10 at
  // ef 500 was 0.003 below a plain parallel HNSW build's with the whole cap
  // as the bound, and level with it (median of three builds) with half
  // (bench/hnsw_scale_bench.cpp).
  uint32_t protected_limit(uint32_t layer) const;
  // With w holding owner's list on layer, which holds child: makes owner
  // child's parent unless child has one or the list has protected_limit
  // protected entries already.
  void adopt_child(const NeighborList::Writer& w, const HnswNode& owner, const HnswNode& child,
                   uint32_t layer) const;
  // Gives dense a parent on layer when it has none: forced reverse edges from
  // the candidates, nearest first, until one of them takes it; when none
  // can, from the nearest list with room found breadth first from them.
  void adopt_from_nearest(InternalId dense, uint32_t layer,
                          std::span<const FastCandidate> candidates);
  // Replaces owner's list on layer by ids, keeping its protected entries.
  void assign_keeping_protected(const HnswNode& owner, uint32_t layer,
                                std::span<const InternalId> ids);
  // Links a published node into every layer from the given entry point
  // (nothing when entry is absent or is the node itself). Candidate lists of
  // the layer searches have size ef; returns the layer-0 candidates. The
  // neighbours on every layer are chosen with the diversity rule of
  // select_neighbors_heuristic (upper layers back-filled from its rejects).
  // With offer_descent_end, a node of level 0 also takes as a layer-0
  // candidate the node where a search's own descent ends for it.
  std::vector<FastCandidate> link_node(InternalId dense, std::optional<EntryPoint> entry, size_t ef,
                                       bool honour_connect_mask, bool offer_descent_end = false);

  // ---- Distances ---------------------------------------------------------
  float calculate_distance(const QuantizedVector& a, const QuantizedVector& b) const;
  float calculate_distance_normalized(const QuantizedVector& a, const QuantizedVector& b) const;
  // Asymmetric PQ distance once a codebook is trained, else calculate_distance.
  float calculate_distance_pq(const QuantizedVector& a, const QuantizedVector& b) const;

  // ---- Stored model --------------------------------------------------------
  // Caps as stored (clamped to kMaxListCap) and the lists' storage sizes.
  uint32_t cap_upper() const { return cap_upper_; }
  uint32_t cap_layer0() const { return cap_layer0_; }
  uint32_t storage_layer0() const { return storage_layer0_; }

  // Dense numbers handed out so far (next_dense_id).
  uint64_t dense_count() const { return next_dense_id_.load(std::memory_order_acquire); }
  // Vector slots handed out so far.
  uint64_t vector_count() const { return next_vector_slot_.load(std::memory_order_acquire); }

  uint64_t entry_point_word() const { return entry_point_.load(std::memory_order_acquire); }
  static std::optional<EntryPoint> decode_entry_word(uint64_t word);
  std::optional<EntryPoint> entry_point() const { return decode_entry_word(entry_point_word()); }
  // Copy of the entry's dense number, kNoInternalId when none.
  InternalId entry_dense_id() const { return entry_dense_id_.load(std::memory_order_acquire); }

  // The entry-point rule: the node becomes the entry point when there is
  // none or its level is strictly above the current top layer. Call only
  // after the node is published and linked. True when the entry changed;
  // replaced (when given) then receives the entry it replaced.
  bool raise_entry_point(InternalId dense, uint32_t level,
                         std::optional<EntryPoint>* replaced = nullptr);

  std::optional<InternalId> node_id_to_dense(VectorId id) const { return nodes_.find(id); }
  absl::InlinedVector<InternalId, 64> node_ids_to_dense(std::span<const VectorId> ids) const;

  // The published node with this dense number, or null.
  const HnswNode* node(InternalId dense) const {
    const std::byte* slot = node_slab_.find(dense);
    if (slot == nullptr) return nullptr;
    const auto* n = reinterpret_cast<const HnswNode*>(slot);
    return (n->state.load(std::memory_order_acquire) & HnswNode::kPublished) ? n : nullptr;
  }
  NeighborList neighbors(const HnswNode& node, uint32_t layer) const {
    if (layer == 0) {
      auto* words = reinterpret_cast<std::atomic<uint32_t>*>(
          const_cast<std::byte*>(reinterpret_cast<const std::byte*>(&node)) + sizeof(HnswNode));
      return NeighborList(words, storage_layer0_);
    }
    return NeighborList(node.upper + size_t{layer - 1} * NeighborList::words_for(cap_upper_),
                        cap_upper_);
  }
  std::optional<VectorId> dense_to_node_id(InternalId dense) const;
  const NodeMap& node_map() const { return nodes_; }

  // Raw stored vector of a slot (dimension() elements of the index
  // precision: floats for F32, 16-bit words otherwise), or null. A node's
  // vector slot equals its dense number.
  const void* vector_data(uint32_t slot) const {
    if (slot >= vector_count()) return nullptr;
    return vector_at(slot);
  }
  // A node's vector as a QuantizedVector copy.
  QuantizedVector node_vector(const HnswNode& node) const;
  // The node's vector as f32: in place for F32 storage, else widened into
  // buffer (dimension() floats).
  const float* node_f32(const HnswNode& node, float* buffer) const {
    const void* data = vector_at(node.vector_slot);
    if (precision_ == Precision::F32) return static_cast<const float*>(data);
    widen_stored(data, buffer);
    return buffer;
  }
  // Widens a stored 16-bit vector into out (dimension() floats).
  void widen_stored(const void* data, float* out) const;

  // Building blocks of the insertion paths, in the order they are used:
  // allocate a dense number, store its vector, create and publish the node
  // (its id is recorded with it), put it into the node map, link it, and only
  // then raise the entry point. Dense numbers stop at 2^32 - 2.
  IndexResult<InternalId> allocate_dense_id();
  // Writes the stored vector of a dense number (its vector slot); must come
  // before the node is published. Returns the slot.
  IndexResult<uint32_t> store_vector(InternalId dense, const QuantizedVector& stored);
  // HnswNode::tail_norm of `n` stored elements of precision `p` at `data`.
  static float stored_tail_norm(const void* data, Precision p, size_t n);
  // Creates and publishes the node record with empty lists (once per number).
  IndexResult<const HnswNode*> store_internal_node(InternalId dense, VectorId id, uint32_t level);
  // Points id at dense in the node map; marks a node it replaced superseded.
  void map_node(VectorId id, InternalId dense);
  // The stored form of an input vector (normalised when applicable).
  QuantizedVector quantize(std::vector<float> vector) const;

  // Bulk-build hooks: while bulk_connecting is set, layer searches that
  // honour the mask pass over neighbours whose byte is 0.
  using ConnectMask = std::vector<std::atomic<uint8_t>>;
  void set_connect_mask(std::shared_ptr<ConnectMask> mask);
  std::shared_ptr<ConnectMask> connect_mask() const;
  void set_bulk_connecting(bool on) { bulk_connecting_.store(on, std::memory_order_release); }
  bool bulk_connecting() const { return bulk_connecting_.load(std::memory_order_acquire); }

  IndexStatus insert_locked(VectorId id, std::vector<float> vector)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(insert_lock_);
  void schedule_insert_tasks(VectorId id, uint32_t level);
  // search's answer on a small index: every current node measured with
  // graph_distance (the graph path's distance, by the codebook once one is
  // trained) in parallel, the k nearest as search lists them.
  std::vector<SearchHit> graph_distance_scan(const float* query, uint64_t k) const;
  std::optional<std::vector<SearchHit>> ivf_candidates(std::span<const float> raw_query,
                                                       const float* query, uint64_t k) const;
  uint64_t insert_batch_contiguous_bulk(std::span<const VectorId> ids,
                                        std::span<const float> vectors, uint64_t dim);
  // Links a published, mapped node with ef (0: connect_node_fast), stores 1 into
  // *linked when given, and then raises the entry point. A node that finds no
  // entry point becomes it; if another node got there first it links to that
  // one instead. A node above the entry point it linked from that loses the
  // raise to another node is linked again from the new entry point, so its
  // top layers are not left without edges.
  void link_then_raise(const HnswNode& node, size_t ef, std::atomic<uint8_t>* linked = nullptr);
  // Seeded levels: the first of n consecutive draws of the seeded sequence
  // (nullopt while the generator is unseeded); draw i's 64 bits and level.
  std::optional<uint64_t> reserve_level_draws(uint64_t n) const;
  uint64_t seeded_level_bits(uint64_t draw) const;
  uint32_t seeded_level(uint64_t draw) const;
  // The level of 64 random bits; redraw(bits) gives new bits when U is not
  // below 1.
  uint32_t level_from_bits(uint64_t bits, uint64_t (*redraw)(uint64_t)) const;
  // store_internal_node without raising the node extent: creates and
  // publishes the record of a dense number whose vector is stored.
  IndexResult<const HnswNode*> create_node(InternalId dense, VectorId id, uint32_t level);
  // A block of n consecutive dense numbers; false when they would pass the
  // limit.
  bool allocate_dense_range(uint64_t n, InternalId* first);
  // Marks the graph as changed for the flat cache (see flat_cache_ready).
  void graph_changed() { graph_epoch_.fetch_add(1, std::memory_order_acq_rel); }
  // Writes chosen into owner's list on layer, keeping what the list already
  // holds (protected entries, and edges other linking threads added); when
  // the union exceeds cap it is pruned with the diversity rule.
  void merge_neighbors(const HnswNode& owner, uint32_t layer, std::span<const InternalId> chosen,
                       size_t cap);
  // The neighbour rule of every linking path (a node's new lists, a list
  // merged over its cap, a full list making room): pool is sorted nearest
  // first (stable, NaN last), and each candidate is kept unless a candidate
  // kept before it lies closer to it than the owner does, until room are
  // kept. With backfill the rejected ones then fill what room is left,
  // nearest first (upper layers, which carry the greedy descent, stay full;
  // layer 0 keeps only diverse neighbours).
  // With cover (a full list making room), a candidate rejected for a kept
  // one that does not link to it on cover->layer fills the room left, but
  // one place, before any other reject: a list drops an entry only for a
  // neighbour that leads on to it, or to keep a place free for the next
  // link. cover->newcomer, the node the room is made for, is held by the
  // plain rule (nothing leads to it yet; it has its own way in).
  struct CoverCheck {
    uint32_t layer;
    InternalId newcomer;
  };
  absl::InlinedVector<FastCandidate, 64> select_neighbors_heuristic(
      absl::InlinedVector<FastCandidate, 64>& pool, size_t room, bool backfill,
      std::optional<CoverCheck> cover = std::nullopt) const;
  template <class Expand, class Prefetch>
  CandidateList fast_layer_search(const float* query, std::span<const FastCandidate> entries,
                                  size_t ef, Expand&& expand, Prefetch&& prefetch) const;
  // Asks for the cache lines of dense's record and its list on layer (the
  // layer-0 list shares the record's slot), ahead of reading them.
  void prefetch_node(InternalId dense, uint32_t layer) const;
  // Asks for the cache lines of dense's record and of its stored vector, the
  // two reads of a distance to it, ahead of measuring it. Changes nothing.
  void prefetch_record_and_vector(InternalId dense) const;
  // The stored vector of vector slot i (in the slot of dense number i), or
  // null when that slot's chunk does not exist.
  std::byte* vector_at(uint64_t i) const {
    std::byte* slot = node_slab_.find(i);
    return slot == nullptr ? nullptr : slot + vector_offset_;
  }
  // Writes the exact-search sketch rows of the nodes published since the
  // last call (and of earlier holes now published). Never waits: when
  // another search is extending it, returns at once.
  void extend_exact_sketch() const;
  // What the exact scan reads of this index: rows [0, total) of the slab
  // and the sketch beside it.
  ExactRows exact_rows(uint64_t total) const;
  // The frame every search of hnsw_search.cpp runs its body in: counted and
  // timed, a query of the wrong dimension refused ("Query dimension
  // mismatch"), an allocation failure reported as "Out of memory: search".
  template <class Body>
  IndexResult<std::vector<SearchHit>> guarded_search(std::span<const float> query,
                                                     Body&& body) const;
  IndexResult<std::vector<SearchHit>> search_fast_impl(std::span<const float> query, uint64_t k,
                                                       const std::vector<uint32_t>* cache,
                                                       uint64_t stride) const;
  // Distance of a prepared query to an f32 stored form; NaN ranks as +inf.
  float query_distance(const float* query, const float* stored) const {
    const float d = query_distance_fn_(query, stored, static_cast<size_t>(dimension_));
    return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
  }
  // calculate_distance_pq of two F32 vectors of dimension() floats, read in
  // place (no copies, no lock); only once a codebook is trained.
  float pq_distance(const float* a, const float* b) const;
  // Distance of two stored vectors as the edges measure it (on their f32
  // forms, with edge_distance_fn_).
  float stored_distance(const HnswNode& a, const HnswNode& b) const;
  // Distance used to compare a list's entries (PQ once trained).
  float edge_distance(const HnswNode& a, const HnswNode& b) const;
  // edge_distance(owner, other) for the many others of one owner, bit for
  // bit, reading plain f32 vectors in place; with the split cosine the
  // owner's norm is taken once. Lives no longer than the call that makes it.
  class EdgeDistances {
   public:
    EdgeDistances(const HnswIndex& index, const HnswNode& owner);
    float operator()(const HnswNode& other) const;

   private:
    const HnswIndex& index_;
    const HnswNode& owner_;
    const float* owner_vector_ = nullptr;  // null: edge_distance per call
    float owner_norm_ = 0.0f;
  };
  // Protected edges (see neighbor_list.h): entry is owner's pinned entry, or
  // owner is entry's parent on this layer.
  bool is_protected(const HnswNode& owner, uint32_t layer, InternalId entry,
                    InternalId pinned) const;
  // True when owner's list on layer, of n entries with entry i at(i) and
  // the given pinned one, can take another protected entry: fewer than
  // protected_limit(layer) of its entries other than except are protected.
  template <class At>
  bool room_for_protected(const HnswNode& owner, uint32_t layer, uint32_t n, At&& at,
                          InternalId pinned, InternalId except) const;
  struct Worst {
    float distance;
    uint32_t pos;
    bool found;
  };
  // The farthest unprotected entry of a held list (calculate_distance).
  Worst worst_unprotected(const NeighborList::Writer& w, const HnswNode& owner,
                          uint32_t layer) const;
  void pin_previous_entry(InternalId dense, InternalId previous, uint32_t previous_level);

  const uint64_t dimension_;
  const HnswConfig config_;
  const Precision precision_;
  const bool normalizing_;
  const uint32_t cap_upper_;
  const uint32_t cap_layer0_;
  const uint32_t storage_layer0_;
  const size_t vector_bytes_;  // bytes of one stored vector, 0 when it would overflow
  // Distance functions chosen once, at the kernel level in force when the
  // index is built: f32_distance, and query_distance before its NaN rule.
  const F32DistanceFn stored_distance_fn_;
  const F32DistanceFn query_distance_fn_;
  // Distance between two stored f32 vectors as the edges measure it. A
  // normalising cosine index stores unit vectors, so it is 1 - dot, the
  // formula its searches use: the neighbour rule then compares a pair with
  // the distances the search handed it in one measure, and takes no norm
  // and no division per pair. stored_distance_fn_ otherwise (16-bit forms
  // included: their widened values are not unit length to the last bit).
  const F32DistanceFn edge_distance_fn_;
  // stored_distance_fn_ in two steps for cosine over f32 storage that is
  // not normalised (null members otherwise), so pruning takes each vector's
  // norm once.
  const SplitCosine split_cosine_;

  // Byte offset of the vector in a node slot: past the record and its
  // layer-0 list, on a cache-line boundary.
  const size_t vector_offset_;

  NodeMap nodes_;
  ChunkedSlab node_slab_;

  std::atomic<uint64_t> entry_point_{0};
  std::atomic<InternalId> entry_dense_id_{kNoInternalId};
  std::atomic<uint64_t> next_dense_id_{0};
  std::atomic<uint64_t> next_vector_slot_{0};
  std::atomic<uint64_t> node_extent_{0};  // highest stored dense number + 1
  std::atomic<uint64_t> ef_search_;

  lirndb_core::Mutex insert_lock_;

  // Made with the index and never replaced, so reading it takes no lock.
  const std::shared_ptr<RngOptimizationScheduler> scheduler_;

  // The current codebook is read without a lock. A training that replaces
  // it keeps the earlier ones alive (pq_codebooks_, guarded by pq_mu_), so
  // a search that loaded one may finish with it.
  lirndb_core::Mutex pq_mu_;
  std::vector<std::shared_ptr<const ProductQuantizationCodebook>> pq_codebooks_
      ABSL_GUARDED_BY(pq_mu_);
  std::atomic<const ProductQuantizationCodebook*> pq_codebook_{nullptr};
  std::atomic<bool> pq_trained_{false};  // set after pq_codebook_'s first store

  mutable lirndb_core::SharedMutex connect_mask_mu_;
  std::shared_ptr<ConnectMask> connect_mask_ ABSL_GUARDED_BY(connect_mask_mu_);
  // The last bulk call's mask, kept for the next one: a fresh mask the size
  // of the index cost each batch of 1,000 at 1M nodes some 5 ms in page
  // faults, against 0.01 ms to rewrite a kept one (bench/hnsw_scale_bench.cpp,
  // "batched" builds).
  std::shared_ptr<ConnectMask> spare_connect_mask_ ABSL_GUARDED_BY(insert_lock_);
  std::atomic<bool> bulk_connecting_{false};

  lirndb_core::Mutex pending_mu_;
  std::vector<std::pair<VectorId, InternalId>> pending_ ABSL_GUARDED_BY(pending_mu_);
  std::atomic<uint64_t> pending_count_{0};

  // Flat layer-0 cache and the change counter it is checked against: every
  // insertion path adds 1 when it starts and when it ends.
  mutable lirndb_core::Mutex flat_mu_;
  std::shared_ptr<const std::vector<uint32_t>> flat_neighbors_ ABSL_GUARDED_BY(flat_mu_);
  uint64_t flat_stride_ ABSL_GUARDED_BY(flat_mu_);
  std::atomic<uint64_t> flat_epoch_{0};
  std::atomic<bool> flat_built_{false};
  std::atomic<uint64_t> graph_epoch_{0};

  std::atomic<bool> level_seeded_{false};
  std::atomic<uint64_t> level_seed_{0};
  mutable std::atomic<uint64_t> level_draws_{0};

  mutable ExactSketch exact_sketch_;
};

}  // namespace lirndb_index

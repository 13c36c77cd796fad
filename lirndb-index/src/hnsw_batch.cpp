// HnswIndex: the batch entry point with its scaffold, the parallel bulk path,
// and the single-slice insert that runs without the insert lock.
//
// Bulk path, under the insert lock:
//  1. the link order drawn (a uniformly random permutation of the rows), and
//     the rows' places drawn by locality (locality_order): row i gets dense
//     number base + its place; vectors quantised, stored and node records
//     published in parallel (each unreachable: no list holds it);
//  2. ids mapped in input order, so the later row of a repeated id wins;
//  3. a connect mask marks the batch's nodes as not yet linked;
//  4. nodes linked in parallel in link order, each one linked before it may
//     become the entry point.
// Places by locality put the nodes a search visits, which lie near its query,
// near each other in memory: a million-row batch so numbered searched 1.2 to
// 2.0 times faster at the same ef than one numbered in link order, and linked
// in 0.9 of the time (a link's own search visits linked nodes near its row;
// bench/hnsw_scale_bench.cpp, "whole" builds).
// The link order stays random: the graph's quality rests on it.
// A node's own lists are merged with what parallel linking already put there
// (merge_neighbors), so no edge another thread added is lost.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <shared_mutex>

#include <fmt/format.h>

#include "lirndb-core/stderr_sink.h"
#include "lirndb-index/src/duration_format.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/hnsw_internal.h"
#include "lirndb-index/src/locality_order.h"
#include "lirndb-index/src/profiling.h"

namespace lirndb_index {

namespace {

using Clock = std::chrono::steady_clock;

IndexError duplicate_id(VectorId id) {
  return IndexError{fmt::format("Duplicate ID: {}", vector_id_to_string(id))};
}

IndexError invalid_id(VectorId id) {
  return IndexError{fmt::format("Invalid vector id: {}", vector_id_to_string(id))};
}

}  // namespace

bool HnswIndex::allocate_dense_range(uint64_t n, InternalId* first) {
  uint64_t current = next_dense_id_.load(std::memory_order_relaxed);
  for (;;) {
    if (n > kMaxDenseCount || current > kMaxDenseCount - n) return false;
    if (next_dense_id_.compare_exchange_weak(current, current + n, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
      *first = static_cast<InternalId>(current);
      return true;
    }
  }
}

void HnswIndex::connect_node_fast(VectorId /*id*/, const HnswNode& node,
                                  std::optional<EntryPoint> entry) {
  // The entry is compared by dense number: a node that re-inserts the entry
  // point's id is a different node and is linked like any other.
  if (!entry || entry->dense == node.dense_id) return;
  // Full ef_construction width and the plain diversity rule on every layer:
  // a narrower, size-dependent width, nearest-first layer-0 lists and the
  // 1.2-widened rule on the upper layers cost 0.01 to 0.05 of recall@10 on
  // clustered data at M 16 (bench/hnsw_scale_bench.cpp).
  const size_t ef = static_cast<size_t>(std::min<uint64_t>(
      std::max<uint64_t>(config_.ef_construction, 1), std::max<uint64_t>(node_extent(), 1)));
  // The end of a search's own descent is offered to the node (link_node).
  // On 100 well-apart clusters of 128-dimensional rows the upper layers hold
  // few nodes of each cluster: searches that strayed into another cluster
  // found their way back only through rows misplaced there (linked wholly
  // into the wrong cluster), and at a million rows 1,000 searches at ef 500
  // missed 110 to 181 of their 10,000 true neighbours over 7 builds
  // (bench/hnsw_graph_study.cpp, its misses).
  link_node(node.dense_id, entry, ef, /*honour_connect_mask=*/false, /*offer_descent_end=*/true);
}

void HnswIndex::link_then_raise(const HnswNode& node, size_t ef, std::atomic<uint8_t>* linked) {
  auto link_from = [&](const std::optional<EntryPoint>& entry) {
    if (ef == 0) {
      connect_node_fast(node.id, node, entry);
    } else if (entry->dense != node.dense_id) {
      link_node(node.dense_id, entry, ef, /*honour_connect_mask=*/false);
    }
  };
  for (;;) {
    const std::optional<EntryPoint> entry = entry_point();
    if (!entry) {
      // The first node becomes the entry point; if another node got there
      // first, loop and link to it, so no node is left without edges.
      if (raise_entry_point(node.dense_id, node.level)) break;
      continue;
    }
    link_from(entry);
    if (linked != nullptr) linked->store(1, std::memory_order_release);
    std::optional<EntryPoint> replaced;
    if (raise_entry_point(node.dense_id, node.level, &replaced)) {
      // The entry replaced may have risen above the one this node linked
      // from meanwhile: the layers between held nothing of this node but
      // its pinned edge, so it is linked there from the replaced entry.
      if (replaced && replaced->level > entry->level) link_from(replaced);
      return;
    }
    if (entry->level >= node.level) return;
    // Another node took the entry point at this node's level or above while
    // this one linked from a lower entry: the layers above that entry were
    // left empty, with nothing leading to this node on them. Linked again
    // from the new entry (the lower lists are merged, not replaced).
  }
  if (linked != nullptr) linked->store(1, std::memory_order_release);
}

void HnswIndex::set_connect_mask(std::shared_ptr<ConnectMask> mask) {
  lirndb_core::WriterLock lock(connect_mask_mu_);
  connect_mask_ = std::move(mask);
}

std::shared_ptr<HnswIndex::ConnectMask> HnswIndex::connect_mask() const {
  lirndb_core::ReaderLock lock(connect_mask_mu_);
  return connect_mask_;
}

// ---------------------------------------------------------------------------
// insert_batch_contiguous.

IndexResult<uint64_t> HnswIndex::insert_batch_contiguous(std::span<const VectorId> ids,
                                                         std::span<const float> vectors,
                                                         uint64_t dim) {
  const uint64_t n = ids.size();
  if (n == 0) return uint64_t{0};
  const unsigned __int128 expected = static_cast<unsigned __int128>(n) * dim;
  if (expected != vectors.size())
    return IndexError{fmt::format("Vector data size mismatch: expected {} floats, got {}",
                                  vector_id_to_string(expected), vectors.size())};
  // Rows of another length would be read by kernels made for dimension().
  if (dim != dimension_)
    return IndexError{fmt::format("Dimension mismatch: expected {}, got {}", dimension_, dim)};
  for (VectorId id : ids)
    if (id == kEmptyVectorId) return invalid_id(id);
  if (n > kMaxDenseCount || dense_count() > kMaxDenseCount - n)
    return IndexError{fmt::format("Index is full: {} nodes", kMaxDenseCount)};

  try {
    const uint64_t count = len();
    const uint64_t m0 = config_.max_connections_layer0;
    const uint64_t threshold = m0 > UINT64_MAX / 2 ? UINT64_MAX : 2 * m0;
    if (count >= threshold) return insert_batch_contiguous_bulk(ids, vectors, dim);

    const uint64_t s = std::min(n, threshold - count);
    const Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < s; ++i) {
      const float* row = vectors.data() + i * dim;
      // A scaffold insert that fails (out of memory) is passed over, as the
      // batch counts what it was given.
      (void)insert(ids[i], std::vector<float>(row, row + dim));
    }
    lirndb_core::write_stderr(
        fmt::format("[HNSW] Scaffold {} nodes in {}\n", s, format_duration(Clock::now() - start)));
    if (s < n) {
      const uint64_t k =
          insert_batch_contiguous_bulk(ids.subspan(s), vectors.subspan(s * dim), dim);
      return k + s;
    }
    return s;
  } catch (const std::bad_alloc&) {
    return IndexError{"Out of memory: batch insert"};
  }
}

uint64_t HnswIndex::insert_batch_contiguous_bulk(std::span<const VectorId> ids,
                                                 std::span<const float> vectors, uint64_t dim) {
  lirndb_core::MutexLock lock(insert_lock_);
  const size_t n = ids.size();
  if (n == 0) return 0;
  (void)profiling_enabled();  // runs the profiler's first-use set-up
  const Clock::time_point total_start = Clock::now();

  InternalId base = 0;
  if (!allocate_dense_range(n, &base)) return 0;
  GraphChange change(*this);

  // With a level seed, row i's level, the link order and the places are
  // fixed functions of the seed and the rows drawn before, whatever the
  // thread count.
  const std::optional<uint64_t> first_draw = reserve_level_draws(n);
  // linked[j]: the row linked j-th, a uniformly random permutation
  // (Fisher-Yates); place[i]: row i's dense number less base.
  std::vector<uint32_t> linked(n), place(n);
  {
    for (size_t i = 0; i < n; ++i) linked[i] = static_cast<uint32_t>(i);
    std::mt19937_64 rng(first_draw
                            ? seeded_level_bits(*first_draw + n)
                            : std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32));
    for (size_t i = n; i > 1; --i) {
      std::uniform_int_distribution<size_t> pick(0, i - 1);
      std::swap(linked[i - 1], linked[pick(rng)]);
    }
    const std::vector<uint32_t> by_place = tbb::this_task_arena::isolate([&] {
      return locality_order(vectors.first(n * dim), dim, config_.metric == DistanceMetric::Cosine,
                            rng());
    });
    for (size_t p = 0; p < n; ++p) place[by_place[p]] = static_cast<uint32_t>(p);
  }

  // 1. Prepare and store, in parallel. A row whose storage fails (out of
  // memory) is left out; its dense number stays unused.
  std::vector<uint8_t> stored(n, 0);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) {
        try {
          const float* row = vectors.data() + i * dim;
          const uint32_t level = first_draw ? seeded_level(*first_draw + i) : random_level();
          const QuantizedVector q = quantize(std::vector<float>(row, row + dim));
          const InternalId dense = base + place[i];
          if (!store_vector(dense, q).ok()) continue;
          if (!store_internal_node(dense, ids[i], level).ok()) continue;
          stored[i] = 1;
        } catch (const std::bad_alloc&) {
        }
      }
    });
  });
  const Clock::duration phase1 = Clock::now() - total_start;
  Clock::time_point phase_start = Clock::now();

  // 2. Publication in input order.
  size_t linkable = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!stored[i]) continue;
    map_node(ids[i], base + place[i]);
    ++linkable;
  }
  const Clock::duration phase2 = Clock::now() - phase_start;
  phase_start = Clock::now();

  // 3. Mask: 1 for every node outside the batch, 0 for the batch. It may be
  // longer than the dense numbers handed out: its bytes past them are 0,
  // which readers treat as they treat numbers beyond it (passed over).
  // The kept mask is reused when no reader holds it any more, else a new
  // one is made with room for growth, so its pages are faulted in once.
  const size_t handed_out = static_cast<size_t>(dense_count());
  std::shared_ptr<ConnectMask> mask = std::move(spare_connect_mask_);
  if (!mask || mask.use_count() != 1 || mask->size() < handed_out)
    mask = std::make_shared<ConnectMask>(handed_out + handed_out / 2);
  // Nothing else can see the mask until it is published below, so its
  // bytes are written plainly (std::atomic<uint8_t> is one plain byte).
  static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free);
  auto* bytes = reinterpret_cast<unsigned char*>(static_cast<void*>(mask->data()));
  const size_t first = std::min<size_t>(base, handed_out);
  const size_t last = std::min<size_t>(size_t{base} + n, handed_out);
  std::memset(bytes, 1, first);
  std::memset(bytes + first, 0, last - first);
  std::memset(bytes + last, 1, handed_out - last);
  std::memset(bytes + handed_out, 0, mask->size() - handed_out);
  set_connect_mask(mask);  // its lock publishes the bytes to readers
  set_bulk_connecting(true);
  struct MaskReset {
    HnswIndex* index;
    std::shared_ptr<ConnectMask> mask;
    // Runs before `lock` above is released: the kept mask is written under
    // insert_lock_, which the analysis cannot see from here.
    ~MaskReset() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      index->set_bulk_connecting(false);
      index->set_connect_mask(nullptr);
      index->spare_connect_mask_ = std::move(mask);
    }
  } mask_reset{this, mask};

  // 4. Link in the order drawn above. A row whose storage failed has no
  // published node at its number and is passed over.
  std::atomic<uint64_t> connected{0};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t j = r.begin(); j < r.end(); ++j) {
        const InternalId dense = base + place[linked[j]];
        const HnswNode* nd = node(dense);
        if (nd == nullptr) continue;
        std::atomic<uint8_t>* byte = dense < mask->size() ? &(*mask)[dense] : nullptr;
        link_then_raise(*nd, 0, byte);
        connected.fetch_add(1, std::memory_order_relaxed);
      }
    });
  });
  const Clock::duration connect = Clock::now() - phase_start;
  const Clock::duration total = Clock::now() - total_start;
  lirndb_core::write_stderr(fmt::format(
      "[HNSW] insert_batch_bulk n={}: phase1={} phase2={} connect={} total={} ({} connected)\n", n,
      format_duration(phase1), format_duration(phase2), format_duration(connect),
      format_duration(total), connected.load()));
  hnsw_insert_total().inc_by(static_cast<double>(linkable));
  return linkable;
}

// ---------------------------------------------------------------------------
// insert_one_from_slice.

IndexStatus HnswIndex::insert_one_from_slice(VectorId id, std::span<const float> vector) {
  if (vector.size() != dimension_)
    return IndexError{
        fmt::format("Dimension mismatch: expected {}, got {}", dimension_, vector.size())};
  if (id == kEmptyVectorId) return invalid_id(id);
  if (nodes_.contains(id)) return duplicate_id(id);
  try {
    const uint32_t level = random_level();
    const QuantizedVector q = quantize(std::vector<float>(vector.begin(), vector.end()));
    GraphChange change(*this);
    IndexResult<InternalId> dense = allocate_dense_id();
    if (!dense.ok()) return IndexError{dense.error()};
    if (auto slot = store_vector(*dense, q); !slot.ok()) return IndexError{slot.error()};
    IndexResult<const HnswNode*> n = store_internal_node(*dense, id, level);
    if (!n.ok()) return IndexError{n.error()};
    // The node is published but nothing leads to it yet. Mapping is the
    // atomic duplicate test: the loser of a race marks its node superseded,
    // so no search reports it.
    if (!nodes_.try_insert(id, *dense)) {
      reinterpret_cast<HnswNode*>(node_slab_.find(*dense))
          ->state.fetch_or(HnswNode::kSuperseded, std::memory_order_acq_rel);
      return duplicate_id(id);
    }
    link_then_raise(**n, 0);
    hnsw_insert_total().inc();
    return {};
  } catch (const std::bad_alloc&) {
    return IndexError{"Out of memory: insert"};
  }
}

}  // namespace lirndb_index

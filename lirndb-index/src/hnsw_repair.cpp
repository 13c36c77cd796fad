// HnswIndex: deferred connections, the connectivity walk and its repair, and
// the flat layer-0 neighbour cache.
#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "lirndb-index/src/chunked_slab.h"
#include "lirndb-index/src/diagnostic_events.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/hnsw_internal.h"

namespace lirndb_index {

namespace {

constexpr char kGraphTarget[] = "lirndb_index::hnsw";
constexpr uint32_t kNoNeighbour = 0xFFFFFFFFu;

}  // namespace

// ---------------------------------------------------------------------------
// Deferred connections.

void HnswIndex::add_pending(VectorId id, InternalId dense) {
  lirndb_core::MutexLock lock(pending_mu_);
  pending_.emplace_back(id, dense);
  pending_count_.store(pending_.size(), std::memory_order_release);
}

void HnswIndex::build_pending_connections() {
  std::vector<std::pair<VectorId, InternalId>> taken;
  {
    lirndb_core::MutexLock lock(pending_mu_);
    if (pending_.empty()) return;
    taken.swap(pending_);
    pending_count_.store(0, std::memory_order_release);
  }
  emit_event(EventLevel::Info, kGraphTarget, [&] {
    return fmt::format("Building HNSW connections for {} deferred nodes", taken.size());
  });
  uint64_t processed = 0;
  {
    GraphChange change(*this);
    const size_t ef = static_cast<size_t>(
        std::min<uint64_t>(config_.ef_construction, std::max<uint64_t>(node_extent(), 1)));
    for (const auto& [id, dense] : taken) {
      ++processed;
      const HnswNode* n = node(dense);
      if (n == nullptr || n->id != id) continue;
      // Each node is linked before it may become the entry point; one that
      // finds no entry point becomes it and the next ones link to it.
      link_then_raise(*n, std::max<size_t>(ef, 1));
    }
  }
  const uint64_t repaired = repair_connectivity();
  if (repaired > 0) {
    emit_event(EventLevel::Debug, kGraphTarget, [&] {
      return fmt::format("Deferred build: repaired {} disconnected nodes", repaired);
    });
  }
  emit_event(EventLevel::Info, kGraphTarget, [&] {
    return fmt::format("Built connections for {} nodes ({} repaired)", processed, repaired);
  });
}

// ---------------------------------------------------------------------------
// Connectivity.

ConnectivityReport HnswIndex::diagnose_connectivity() const {
  ConnectivityReport report;
  report.total = len();
  const std::optional<EntryPoint> entry = entry_point();
  if (!entry) {
    for (const auto& [id, dense] : nodes_.snapshot()) report.unreachable.push_back(id);
    return report;
  }
  // Breadth-first over every layer, in the stored direction of the edges.
  std::vector<uint64_t> seen((node_extent() + 64) / 64, 0);
  auto test_and_set = [&](InternalId d) {
    const size_t w = d / 64;
    if (w >= seen.size()) seen.resize(w + 1, 0);
    const uint64_t bit = uint64_t{1} << (d % 64);
    const bool was = seen[w] & bit;
    seen[w] |= bit;
    return was;
  };
  std::vector<InternalId> queue{entry->dense};
  test_and_set(entry->dense);
  std::vector<InternalId> buf(std::max(storage_layer0_, cap_upper_));
  for (size_t head = 0; head < queue.size(); ++head) {
    const HnswNode* n = node(queue[head]);
    if (n == nullptr) continue;
    for (uint32_t l = 0; l <= n->level; ++l) {
      const uint32_t count = neighbors(*n, l).read(buf.data());
      for (uint32_t i = 0; i < count; ++i)
        if (node(buf[i]) != nullptr && !test_and_set(buf[i])) queue.push_back(buf[i]);
    }
  }
  for (const auto& [id, dense] : nodes_.snapshot()) {
    const size_t w = dense / 64;
    if (w < seen.size() && (seen[w] >> (dense % 64) & 1)) {
      ++report.reachable;
    } else {
      report.unreachable.push_back(id);
    }
  }
  return report;
}

uint64_t HnswIndex::repair_connectivity() {
  const ConnectivityReport report = diagnose_connectivity();
  if (report.unreachable.empty()) return 0;
  GraphChange change(*this);
  uint64_t repaired = 0;
  std::vector<float> q(dimension_);
  std::vector<FastCandidate> w, found;
  absl::InlinedVector<InternalId, 64> nearest;
  for (VectorId u : report.unreachable) {
    const std::optional<InternalId> dense = nodes_.find(u);
    const HnswNode* n = dense ? node(*dense) : nullptr;
    if (n == nullptr) continue;
    const std::optional<EntryPoint> entry = entry_point();
    if (!entry || entry->dense == *dense) continue;
    if (const float* v = node_f32(*n, q.data()); v != q.data())
      std::copy(v, v + dimension_, q.begin());

    w.assign({{graph_distance(q.data(), entry->dense), entry->dense}});
    for (uint32_t l = entry->level; l >= 1; --l) {
      search_layer(q.data(), w, 1, l, found, *dense);
      if (!found.empty()) w.swap(found);
    }
    const size_t ef = static_cast<size_t>(std::min<uint64_t>(
        std::max<uint64_t>(config_.ef_construction, 1), std::max<uint64_t>(node_extent(), 1)));
    search_layer(q.data(), w, ef, 0, found, *dense);
    nearest.clear();
    for (const FastCandidate& c : found) {
      if (nearest.size() >= cap_layer0_) break;
      nearest.push_back(c.dense);
    }
    if (nearest.empty()) continue;
    // Merged: the node's own out-edges may be the only way into nodes that
    // were unreachable along with it.
    merge_neighbors(*n, 0, nearest, cap_layer0_);
    for (InternalId v : nearest) force_add_reverse_edge(*dense, v);
    ++repaired;
  }
  return repaired;
}

// ---------------------------------------------------------------------------
// Flat layer-0 cache.

bool HnswIndex::build_flat_neighbor_cache() {
  const uint64_t epoch = graph_epoch_.load(std::memory_order_acquire);
  const uint64_t extent = node_extent();
  try {
    // Rows are read once into a staging copy so the stride can be the longest
    // list seen: a row cut at 2 * M would drop edges (forced reverse edges
    // among them) and leave nodes the cached search can never reach.
    std::vector<InternalId> buf(storage_layer0_);
    std::vector<uint32_t> counts(static_cast<size_t>(extent), 0);
    std::vector<InternalId> staged;
    uint64_t stride = 2 * config_.max_connections;
    for (uint64_t d = 0; d < extent; ++d) {
      const HnswNode* n = node(static_cast<InternalId>(d));
      if (n == nullptr) continue;
      const uint32_t count = neighbors(*n, 0).read(buf.data());
      counts[static_cast<size_t>(d)] = count;
      staged.insert(staged.end(), buf.begin(), buf.begin() + count);
      stride = std::max<uint64_t>(stride, count);
    }
    if (stride != 0 && extent > std::numeric_limits<size_t>::max() / sizeof(uint32_t) / stride)
      return false;  // cannot be held in memory; the previous snapshot stays
    // The rows are read at random by the cached search: the storage is
    // offered for huge pages before it is first written.
    const size_t cells = static_cast<size_t>(extent * stride);
    auto cache = std::make_shared<std::vector<uint32_t>>();
    cache->reserve(cells);
    advise_huge_pages(cache->data(), cells * sizeof(uint32_t));
    cache->assign(cells, kNoNeighbour);
    size_t at = 0;
    for (uint64_t d = 0; d < extent; ++d) {
      const uint32_t count = counts[static_cast<size_t>(d)];
      std::copy_n(staged.begin() + static_cast<ptrdiff_t>(at), count,
                  cache->begin() + static_cast<ptrdiff_t>(d * stride));
      at += count;
    }
    lirndb_core::MutexLock lock(flat_mu_);
    flat_neighbors_ = std::move(cache);
    flat_stride_ = stride;
    flat_epoch_.store(epoch, std::memory_order_release);
    flat_built_.store(true, std::memory_order_release);
    return true;
  } catch (const std::bad_alloc&) {
    // The previous snapshot, if any, stays; the search falls back without it.
    return false;
  }
}

bool HnswIndex::flat_cache_ready() const {
  return flat_built_.load(std::memory_order_acquire) &&
         flat_epoch_.load(std::memory_order_acquire) ==
             graph_epoch_.load(std::memory_order_acquire);
}

uint64_t HnswIndex::flat_stride() const {
  lirndb_core::MutexLock lock(flat_mu_);
  return flat_stride_;
}

std::pair<std::shared_ptr<const std::vector<uint32_t>>, uint64_t> HnswIndex::flat_snapshot() const {
  lirndb_core::MutexLock lock(flat_mu_);
  return {flat_neighbors_, flat_stride_};
}

std::shared_ptr<const std::vector<uint32_t>> HnswIndex::flat_neighbors() const {
  lirndb_core::MutexLock lock(flat_mu_);
  if (flat_neighbors_) return flat_neighbors_;
  return std::make_shared<const std::vector<uint32_t>>();
}

}  // namespace lirndb_index

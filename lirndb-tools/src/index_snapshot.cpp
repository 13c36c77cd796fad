#include "lirndb-tools/src/index_snapshot.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>

namespace lirndb_tools {

namespace idx = lirndb_index;

SnapshotConfig snapshot_config_of(const idx::HnswConfig& c) {
  SnapshotConfig s;
  s.max_connections = c.max_connections;
  s.max_connections_layer0 = c.max_connections_layer0;
  s.level_multiplier = c.level_multiplier;
  s.ef_construction = c.ef_construction;
  s.ef_search = c.ef_search;
  s.metric = static_cast<uint32_t>(c.metric);
  if (c.precision) s.precision = static_cast<uint32_t>(*c.precision);
  const auto& r = c.rng_config;
  s.rng_config = {r.flag_1, r.flag_2,    r.flag_3,      r.normalize_vectors, r.flag_5,
                  r.flag_6, r.enable_pq, r.pq_segments, r.pq_bits,           r.pq_train_threshold};
  return s;
}

idx::HnswConfig index_config_of(const SnapshotConfig& s) {
  idx::HnswConfig c;
  c.max_connections = s.max_connections;
  c.max_connections_layer0 = s.max_connections_layer0;
  c.level_multiplier = s.level_multiplier;
  c.ef_construction = s.ef_construction;
  c.ef_search = s.ef_search;
  c.metric = static_cast<idx::DistanceMetric>(s.metric);
  c.precision.reset();
  if (s.precision) c.precision = static_cast<idx::Precision>(*s.precision);
  const auto& r = s.rng_config;
  c.rng_config = {r.flag_1, r.flag_2,    r.flag_3,      r.normalize_cosine, r.flag_5,
                  r.flag_6, r.enable_pq, r.pq_segments, r.pq_bits,          r.pq_train_threshold};
  return c;
}

size_t IdHash::operator()(u128 id) const {
  return absl::Hash<std::pair<uint64_t, uint64_t>>{}(
      {static_cast<uint64_t>(id), static_cast<uint64_t>(id >> 64)});
}

namespace {

// What the index can hold, beyond what validate_snapshot already checked.
std::optional<std::string> check_fits(const IndexSnapshot& s) {
  if (s.dimension > idx::HnswIndex::kMaxDimension)
    return fmt::format("Invalid snapshot: dimension {} exceeds the index's {}", s.dimension,
                       idx::HnswIndex::kMaxDimension);
  if (s.nodes.size() >= idx::kMaxDenseCount)
    return fmt::format("Invalid snapshot: {} nodes exceed the index's {}", s.nodes.size(),
                       idx::kMaxDenseCount - 1);
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    const SnapshotNode& n = s.nodes[i];
    if (n.level > idx::HnswIndex::kMaxLevel)
      return fmt::format("Invalid snapshot: node {} has level {} above {}", i, n.level,
                         idx::HnswIndex::kMaxLevel);
    if (n.id == idx::kEmptyVectorId)
      return fmt::format("Invalid snapshot: node {} has the reserved id {}", i,
                         idx::vector_id_to_string(n.id));
  }
  return std::nullopt;
}

// The size of the record of `s`, to within its fixed fields.
uint64_t record_bytes(const IndexSnapshot& s) {
  uint64_t total = 128;  // version, configuration, entry point, dimension, saved_at
  for (const SnapshotNode& n : s.nodes) {
    total += 48 + 4 * uint64_t{n.vector.size()};  // id, counts, level, vector
    for (const auto& list : n.neighbors) total += 8 + 16 * uint64_t{list.size()};
  }
  return total;
}

// The memory `index` takes for the nodes of `s`: each node's slot with its
// layer-0 storage and its vector, and its upper lists at the index's cap.
// No overflow: dimensions are at most 2^28 and nodes fewer than 2^32.
uint64_t index_bytes(const idx::HnswIndex& index, const IndexSnapshot& s) {
  const uint64_t elem = index.precision() == idx::Precision::F32 ? 4 : 2;
  const uint64_t per_node = sizeof(idx::HnswNode) +
                            4 * idx::NeighborList::words_for(index.storage_layer0()) +
                            elem * index.dimension();
  const uint64_t per_layer = 4 * idx::NeighborList::words_for(index.cap_upper());
  uint64_t total = 0;
  for (const SnapshotNode& n : s.nodes) total += per_node + per_layer * n.level;
  return total;
}

}  // namespace

IndexSnapshot snapshot_of(const idx::HnswIndex& index) {
  IndexSnapshot s;
  s.config = snapshot_config_of(index.config());
  s.dimension = index.dimension();
  const uint64_t dim = index.dimension();
  const auto pairs = index.node_map().snapshot();
  s.nodes.reserve(pairs.size());
  std::vector<idx::InternalId> dense_buf(std::max(index.storage_layer0(), index.cap_upper()));
  // Sized only when there are nodes to widen: an empty index may carry any
  // dimension the index accepts, and costs nothing for it.
  std::vector<float> wide(index.precision() == idx::Precision::F32 || pairs.empty() ? 0 : dim);
  for (const auto& [id, dense] : pairs) {
    const idx::HnswNode* n = index.node(dense);
    if (n == nullptr) continue;
    SnapshotNode out;
    out.id = id;
    out.level = n->level;
    out.neighbors.resize(size_t{n->level} + 1);
    for (uint32_t l = 0; l <= n->level; ++l) {
      const uint32_t count = index.neighbors(*n, l).read(dense_buf.data());
      auto& list = out.neighbors[l];
      list.reserve(count);
      for (uint32_t i = 0; i < count; ++i)
        if (auto nid = index.dense_to_node_id(dense_buf[i])) list.push_back(*nid);
    }
    if (index.vector_data(n->vector_slot) != nullptr && dim > 0) {
      const float* v = index.node_f32(*n, wide.data());
      out.vector.assign(v, v + dim);
    } else {
      out.vector.assign(dim, 0.0f);  // an index never publishes a node without its vector
    }
    s.nodes.push_back(std::move(out));
  }
  if (const auto entry = index.entry_point()) {
    s.max_layer = entry->level;
    s.entry_point = index.dense_to_node_id(entry->dense);
  }
  return s;
}

std::variant<std::shared_ptr<idx::HnswIndex>, std::string> index_from_snapshot(IndexSnapshot s) {
  if (auto bad = validate_snapshot(s)) return *bad;
  if (auto bad = check_fits(s)) return *bad;
  try {
    auto index = std::make_shared<idx::HnswIndex>(s.dimension, index_config_of(s.config));
    const uint64_t need = index_bytes(*index, s);
    const uint64_t have = record_bytes(s);
    if (need > kLoadAllowance && need / kLoadFactor > have)
      return fmt::format(
          "Invalid snapshot: its {} nodes would take {} bytes of lists and vectors, more than {} "
          "times the {} bytes of their record",
          s.nodes.size(), need, kLoadFactor, have);
    const idx::Precision precision = index->precision();
    // Pass 1: every node, dense numbers 0..n-1 in file order. A later node
    // under an id already seen takes the id over (the earlier is superseded).
    // `dense_of` mirrors the node map for the lookups of pass 2, without its
    // shard locks.
    absl::flat_hash_map<u128, idx::InternalId, IdHash> dense_of;
    dense_of.reserve(s.nodes.size());
    for (auto& node : s.nodes) {
      auto dense = index->allocate_dense_id();
      if (!dense.ok()) return dense.error();
      auto slot = index->store_vector(
          *dense, idx::QuantizedVector::from_f32(std::move(node.vector), precision));
      if (!slot.ok()) return slot.error();
      auto stored = index->store_internal_node(*dense, node.id, static_cast<uint32_t>(node.level));
      if (!stored.ok()) return stored.error();
      index->map_node(node.id, *dense);
      dense_of[node.id] = *dense;
    }
    auto lookup = [&](u128 id) -> std::optional<idx::InternalId> {
      const auto it = dense_of.find(id);
      if (it == dense_of.end()) return std::nullopt;
      return it->second;
    };
    // Pass 2: the lists, on the node the id names now. Left out: ids of no
    // node, the node itself and repeats (a list holds each neighbour once,
    // never its own node).
    std::vector<idx::InternalId> dense_ids;
    for (size_t i = 0; i < s.nodes.size(); ++i) {
      const auto& node = s.nodes[i];
      const auto owner_dense = lookup(node.id);
      const idx::HnswNode* owner = owner_dense ? index->node(*owner_dense) : nullptr;
      if (owner == nullptr) continue;
      for (size_t layer = 0; layer < node.neighbors.size() && layer <= owner->level; ++layer) {
        dense_ids.clear();
        for (const u128 nid : node.neighbors[layer]) {
          const auto d = lookup(nid);
          if (!d || *d == owner->dense_id) continue;
          if (std::find(dense_ids.begin(), dense_ids.end(), *d) != dense_ids.end()) continue;
          dense_ids.push_back(*d);
        }
        const idx::NeighborList list = index->neighbors(*owner, static_cast<uint32_t>(layer));
        if (dense_ids.size() > list.capacity())
          return fmt::format(
              "Invalid snapshot: node {} lists {} neighbours on layer {}, at most {}", i,
              dense_ids.size(), layer, list.capacity());
        idx::NeighborList::Writer w(list);
        w.assign(dense_ids.data(), dense_ids.size());
      }
    }
    // Each node adopts the first list that holds it as its protected in-edge,
    // so later edge upkeep on the loaded graph keeps it reachable.
    std::vector<idx::InternalId> buf(std::max(index->storage_layer0(), index->cap_upper()));
    for (uint64_t d = 0; d < index->dense_count(); ++d) {
      const idx::HnswNode* owner = index->node(static_cast<idx::InternalId>(d));
      if (owner == nullptr || owner->superseded()) continue;
      for (uint32_t l = 0; l <= owner->level; ++l) {
        const uint32_t count = index->neighbors(*owner, l).read(buf.data());
        for (uint32_t k = 0; k < count; ++k) {
          const idx::HnswNode* target = index->node(buf[k]);
          if (target != nullptr && target->level >= l)
            index->neighbors(*target, l).adopt_parent(owner->dense_id);
        }
      }
    }
    if (s.entry_point) {
      if (const auto d = index->node_id_to_dense(*s.entry_point))
        index->raise_entry_point(*d, static_cast<uint32_t>(s.max_layer));
    }
    return index;
  } catch (const std::bad_alloc&) {
    return std::string("Out of memory while rebuilding the index");
  }
}

}  // namespace lirndb_tools

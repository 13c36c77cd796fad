/*
 * Translates configurations between the index and the snapshot record, and rebuilds an index from
 * a record held in memory. index_from_snapshot() validates first, then feeds the builder node by
 * node: id, vector, neighbour lists, level. The entry point and top layer go in last, through
 * finish().
 */
#include "lirndb-tools/src/index_snapshot.h"

#include <algorithm>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "lirndb-index/src/snapshot_builder.h"

namespace lirndb_tools {

namespace idx = lirndb_index;

SnapshotConfig snapshot_config_of(const idx::HnswConfig& c) {
  SnapshotConfig s;
  s.max_connections = c.max_connections;
  s.max_connections_layer0 = c.max_connections_layer0;
  s.level_multiplier = c.level_multiplier;
  s.ef_construction = c.ef_construction;
  s.ef_search = c.ef_search;
  // Enums are stored as their numeric values, so renumbering the enumerators would change what
  // existing records mean.
  s.metric = static_cast<uint32_t>(c.metric);
  if (c.precision) s.precision = static_cast<uint32_t>(*c.precision);
  const auto& r = c.rng_config;
  // Filled by position, here and in index_config_of(): reordering the fields of either struct
  // would silently swap settings.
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
  // Clears whatever a default HnswConfig holds, so that a record without a precision gives a
  // configuration without one.
  c.precision.reset();
  if (s.precision) c.precision = static_cast<idx::Precision>(*s.precision);
  const auto& r = s.rng_config;
  c.rng_config = {r.flag_1, r.flag_2,    r.flag_3,      r.normalize_cosine, r.flag_5,
                  r.flag_6, r.enable_pq, r.pq_segments, r.pq_bits,          r.pq_train_threshold};
  return c;
}

std::variant<std::shared_ptr<idx::HnswIndex>, std::string> index_from_snapshot(IndexSnapshot s) {
  if (auto bad = validate_snapshot(s)) return *bad;
  try {
    idx::SnapshotBuilder builder(s.dimension, index_config_of(s.config), s.nodes.size());
    for (SnapshotNode& node : s.nodes) {
      const std::span<float> room = builder.begin_node(node.id);
      // Leaving the loop early returns nothing by itself; the outcome is read from finish() below.
      if (builder.failed()) break;
      std::copy(node.vector.begin(), node.vector.end(), room.begin());
      // Assigning an empty vector releases the storage, which clear() would keep, so the record
      // shrinks while the index grows.
      node.vector = std::vector<float>();
      for (const auto& list : node.neighbors) builder.add_list(list);
      node.neighbors = std::vector<std::vector<u128>>();
      if (!builder.end_node(node.level)) break;
    }
    auto built = builder.finish(s.entry_point, s.max_layer);
    if (!built.ok()) return built.error();
    return std::move(built).value();
  } catch (const std::bad_alloc&) {
    return std::string("Out of memory while rebuilding the index");
  }
}

}  // namespace lirndb_tools

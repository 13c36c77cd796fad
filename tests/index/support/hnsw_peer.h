// Test-only access to the index's building blocks, edge operations,
// diagnostics and raw storage, which nothing outside the index uses: tests
// (and fuzz targets) that check a single edge rule, a hand-made graph, the
// entry word or the stored bits reach them through this peer
// (raw(index).node(d), ...) instead of the public interface.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {

class HnswIndexPeer {
 public:
  explicit HnswIndexPeer(const HnswIndex& index) : i_(const_cast<HnswIndex&>(index)) {}

#define LIRNDB_PEER(name)                  \
  template <class... A>                    \
  decltype(auto) name(A&&... a) const {    \
    return i_.name(std::forward<A>(a)...); \
  }
  LIRNDB_PEER(node)
  LIRNDB_PEER(neighbors)
  LIRNDB_PEER(dense_to_node_id)
  LIRNDB_PEER(vector_data)
  LIRNDB_PEER(node_vector)
  LIRNDB_PEER(node_f32)
  LIRNDB_PEER(cap_upper)
  LIRNDB_PEER(cap_layer0)
  LIRNDB_PEER(storage_layer0)
  LIRNDB_PEER(raise_entry_point)
  LIRNDB_PEER(allocate_dense_id)
  LIRNDB_PEER(store_vector)
  LIRNDB_PEER(store_internal_node)
  LIRNDB_PEER(map_node)
  QuantizedVector quantize(std::vector<float> v) const {
    return i_.quantize(std::move(v));
  }
  LIRNDB_PEER(add_connection_safe)
  LIRNDB_PEER(force_add_reverse_edge)
  void ensure_minimum_degree_layer0(InternalId node, std::span<const FastCandidate> c) const {
    i_.ensure_minimum_degree_layer0(node, c);
  }
  LIRNDB_PEER(adopt_from_nearest)
  LIRNDB_PEER(link_node)
  LIRNDB_PEER(add_pending)
  LIRNDB_PEER(random_level)
  LIRNDB_PEER(train_product_quantization)
  LIRNDB_PEER(build_pending_connections)
  LIRNDB_PEER(has_pending)
  LIRNDB_PEER(diagnose_connectivity)
  LIRNDB_PEER(repair_connectivity)
  LIRNDB_PEER(flat_cache_ready)
  LIRNDB_PEER(flat_neighbors)
  LIRNDB_PEER(flat_snapshot)
  LIRNDB_PEER(flat_stride)
  LIRNDB_PEER(graph_distance_scan_limit)
  LIRNDB_PEER(prepare_query)
  LIRNDB_PEER(graph_distance)
  LIRNDB_PEER(f32_distance)
  LIRNDB_PEER(calculate_distance)
  LIRNDB_PEER(calculate_distance_pq)
  LIRNDB_PEER(extend_exact_sketch)
  LIRNDB_PEER(exact_rows)
  LIRNDB_PEER(dense_count)
  LIRNDB_PEER(vector_count)
  LIRNDB_PEER(entry_point_word)
  LIRNDB_PEER(decode_entry_word)
  LIRNDB_PEER(entry_point)
  LIRNDB_PEER(entry_dense_id)
  LIRNDB_PEER(node_id_to_dense)
  LIRNDB_PEER(node_ids_to_dense)
#undef LIRNDB_PEER

 private:
  HnswIndex& i_;
};

inline HnswIndexPeer raw(const HnswIndex& index) {
  return HnswIndexPeer(index);
}

}  // namespace lirndb_index

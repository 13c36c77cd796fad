// IndexStats: a summary of an HnswIndex, as the bulk program reports it.
#pragma once

#include <cstdint>

namespace lirndb_index {

struct IndexStats {
  uint64_t num_nodes = 0;     // entries of the node map (distinct ids)
  uint64_t max_layer = 0;     // highest level of any mapped node; 0 when empty
  uint64_t dimension = 0;     // the index's vector dimension
  float avg_connections = 0;  // neighbour entries per node, all layers summed
};

}  // namespace lirndb_index

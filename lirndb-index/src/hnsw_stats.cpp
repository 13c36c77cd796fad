// HnswIndex::stats: a walk over the node map that only reads.
#include <algorithm>

#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {

IndexStats HnswIndex::stats() const {
  IndexStats s;
  uint64_t total = 0;
  for (const auto& [id, dense] : nodes_.snapshot()) {
    const HnswNode* n = node(dense);
    if (n == nullptr) continue;
    s.max_layer = std::max<uint64_t>(s.max_layer, n->level);
    // A node of level L has exactly L + 1 lists.
    for (uint32_t l = 0; l <= n->level; ++l) total += neighbors(*n, l).size();
  }
  s.num_nodes = nodes_.size();
  s.dimension = dimension_;
  s.avg_connections =
      s.num_nodes == 0 ? 0.0f : static_cast<float>(total) / static_cast<float>(s.num_nodes);
  return s;
}

}  // namespace lirndb_index

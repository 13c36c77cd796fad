// HnswIndex::stats: a walk over the node map that only reads.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <vector>

#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {

IndexStats HnswIndex::stats() const {
  // The map's dense numbers are copied first (4 bytes an entry, shard after
  // shard); reading their nodes, a fresh line of memory each in hash order,
  // is most of the walk, and runs on the pool.
  const std::vector<InternalId> dense = nodes_.dense_snapshot();
  struct Sum {
    uint64_t max_layer = 0, entries = 0;
  };
  const Sum sum = tbb::this_task_arena::isolate([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, dense.size(), size_t{1} << 13), Sum{},
        [&](const tbb::blocked_range<size_t>& r, Sum s) {
          for (size_t i = r.begin(); i < r.end(); ++i) {
            const HnswNode* n = node(dense[i]);
            if (n == nullptr) continue;
            s.max_layer = std::max<uint64_t>(s.max_layer, n->level);
            // A node of level L has exactly L + 1 lists.
            for (uint32_t l = 0; l <= n->level; ++l) s.entries += neighbors(*n, l).size();
          }
          return s;
        },
        [](Sum a, const Sum& b) {
          a.max_layer = std::max(a.max_layer, b.max_layer);
          a.entries += b.entries;
          return a;
        });
  });
  IndexStats s;
  s.max_layer = sum.max_layer;
  s.num_nodes = nodes_.size();
  s.dimension = dimension_;
  s.avg_connections =
      s.num_nodes == 0 ? 0.0f : static_cast<float>(sum.entries) / static_cast<float>(s.num_nodes);
  return s;
}

}  // namespace lirndb_index

// save_index: the record encoded straight from the index's storage, a
// stretch of nodes at a time on the process-wide pool, and handed to the
// compressing writer in record order. The bytes are those snapshot_of and
// encode_record would give: nodes in node-map order, each with its vector
// as f32 and its lists translated to ids.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "lirndb-tools/src/index_snapshot.h"
#include "lirndb-tools/src/worker_pool.h"

namespace lirndb_tools {

namespace idx = lirndb_index;

namespace {

// Nodes encoded by one task (about 0.5 MiB of record at 128 dimensions),
// and tasks per round per thread of the pool: a round is encoded before
// any of it is compressed, so it is kept to a few tasks per thread.
constexpr size_t kNodesPerTask = 512;
constexpr size_t kTasksPerThread = 2;

// The node records of `nodes` (dense numbers, all published), as encode_record
// writes the nodes snapshot_of makes of them. A node's id is the one the
// node map holds for it.
std::string encode_nodes(const idx::HnswIndex& index, std::span<const idx::InternalId> nodes) {
  const uint64_t dim = index.dimension();
  RecordWriter w;
  std::vector<idx::InternalId> dense(std::max(index.storage_layer0(), index.cap_upper()));
  std::vector<u128> ids(dense.size());
  std::vector<float> wide(index.precision() == idx::Precision::F32 ? 0 : dim);
  for (const idx::InternalId d : nodes) {
    const idx::HnswNode* n = index.node(d);
    w.u128v(n->id);
    w.u64(dim);
    if (index.vector_data(n->vector_slot) != nullptr && dim > 0) {
      w.append(index.node_f32(*n, wide.data()), dim * sizeof(float));
    } else {
      w.zeros(dim * sizeof(float));  // an index never publishes a node without its vector
    }
    w.u64(uint64_t{n->level} + 1);
    for (uint32_t l = 0; l <= n->level; ++l) {
      const uint32_t count = index.neighbors(*n, l).read(dense.data());
      size_t kept = 0;
      for (uint32_t i = 0; i < count; ++i)
        if (const idx::HnswNode* t = index.node(dense[i])) ids[kept++] = t->id;
      w.u64(kept);
      w.append(ids.data(), kept * sizeof(u128));
    }
    w.u64(n->level);
  }
  return w.take();
}

bool encode_index(const idx::HnswIndex& index, std::span<const idx::InternalId> nodes,
                  uint64_t secs, uint32_t nanos, const RecordSink& sink, std::string* err) {
  RecordWriter head;
  head.u32(kSnapshotFormatVersion);
  encode_config(head, snapshot_config_of(index.config()));
  head.u64(nodes.size());
  if (!sink(head.take(), err)) return false;

  const size_t per_round =
      kNodesPerTask * kTasksPerThread * std::max<uint64_t>(1, worker_pool_size());
  std::vector<std::string> parts;
  for (size_t round = 0; round < nodes.size(); round += per_round) {
    const std::span<const idx::InternalId> these =
        nodes.subspan(round, std::min(per_round, nodes.size() - round));
    parts.assign((these.size() + kNodesPerTask - 1) / kNodesPerTask, std::string());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, parts.size(), [&](size_t t) {
        const size_t at = t * kNodesPerTask;
        parts[t] =
            encode_nodes(index, these.subspan(at, std::min(kNodesPerTask, these.size() - at)));
      });
    });
    for (std::string& part : parts) {
      if (!sink(part, err)) return false;
      part = std::string();
    }
  }

  RecordWriter tail;
  std::optional<idx::VectorId> entry_id;
  uint64_t max_layer = 0;
  if (const auto entry = index.entry_point()) {
    max_layer = entry->level;
    entry_id = index.dense_to_node_id(entry->dense);
  }
  tail.flag(entry_id.has_value());
  if (entry_id) tail.u128v(*entry_id);
  tail.u64(max_layer);
  tail.u64(index.dimension());
  tail.u64(secs);
  tail.u32(nanos);
  return sink(tail.take(), err);
}

}  // namespace

std::optional<std::string> save_index(const idx::HnswIndex& index,
                                      const std::filesystem::path& path) {
  try {
    // Only the dense numbers of the published nodes, in node-map order.
    // Telling which are published reads a node record each, at random, so
    // that runs on the pool.
    std::vector<idx::InternalId> nodes = index.node_map().dense_snapshot();
    {
      std::vector<uint8_t> published(nodes.size());
      tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes.size(), size_t{1} << 14),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i < r.end(); ++i)
                            published[i] = index.node(nodes[i]) != nullptr;
                        });
      size_t kept = 0;
      for (size_t i = 0; i < nodes.size(); ++i)
        if (published[i]) nodes[kept++] = nodes[i];
      nodes.resize(kept);
    }
    // An allocation that fails while the file is written ends the write
    // (its temporary file is removed) and is reported as before.
    bool out_of_memory = false;
    auto saved = write_snapshot_stream(
        path, [&](uint64_t secs, uint32_t nanos, const RecordSink& sink, std::string* err) {
          try {
            return encode_index(index, nodes, secs, nanos, sink, err);
          } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return false;
          }
        });
    if (out_of_memory) return std::string("Serialization failed: out of memory");
    return saved;
  } catch (const std::bad_alloc&) {
    return std::string("Serialization failed: out of memory");
  }
}

}  // namespace lirndb_tools

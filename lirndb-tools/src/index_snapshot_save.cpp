// save_index: the record encoded straight from the index's reader, a
// stretch of nodes at a time on the process-wide pool, and handed to the
// compressing writer in record order. The bytes are those snapshot_of and
// encode_record would give: nodes in node-map order, each with its vector
// as f32 and its lists as ids.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "lirndb-index/src/snapshot_builder.h"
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

// The records of the reader's nodes [first, first + n), as encode_record
// writes the nodes snapshot_of makes of them.
std::string encode_nodes(const idx::SnapshotReader& reader, size_t first, size_t n) {
  const uint64_t dim = reader.index().dimension();
  RecordWriter w;
  idx::SnapshotReader::Cursor cursor(reader);
  for (size_t i = first; i < first + n; ++i) {
    cursor.seek(i);
    w.u128v(cursor.id());
    w.u64(dim);
    if (const float* v = cursor.vector()) {
      w.append(v, dim * sizeof(float));
    } else {
      w.zeros(dim * sizeof(float));  // an index never publishes a node without its vector
    }
    w.u64(uint64_t{cursor.level()} + 1);
    for (uint32_t l = 0; l <= cursor.level(); ++l) {
      const std::span<const u128> ids = cursor.list(l);
      w.u64(ids.size());
      w.append(ids.data(), ids.size_bytes());
    }
    w.u64(cursor.level());
  }
  return w.take();
}

bool encode_index(const idx::SnapshotReader& reader, uint64_t secs, uint32_t nanos,
                  const RecordSink& sink, std::string* err) {
  const idx::HnswIndex& index = reader.index();
  const size_t count = reader.size();
  RecordWriter head;
  head.u32(kSnapshotFormatVersion);
  encode_config(head, snapshot_config_of(index.config()));
  head.u64(count);
  if (!sink(head.take(), err)) return false;

  const size_t per_round =
      kNodesPerTask * kTasksPerThread * std::max<uint64_t>(1, worker_pool_size());
  std::vector<std::string> parts;
  for (size_t round = 0; round < count; round += per_round) {
    const size_t these = std::min(per_round, count - round);
    parts.assign((these + kNodesPerTask - 1) / kNodesPerTask, std::string());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, parts.size(), [&](size_t t) {
        const size_t at = t * kNodesPerTask;
        parts[t] = encode_nodes(reader, round + at, std::min(kNodesPerTask, these - at));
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
  if (const auto entry = reader.entry()) {
    max_layer = entry->level;
    entry_id = entry->id;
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
    const idx::SnapshotReader reader(index);
    // An allocation that fails while the file is written ends the write
    // (its temporary file is removed) and is reported as before.
    bool out_of_memory = false;
    auto saved = write_snapshot_stream(
        path, [&](uint64_t secs, uint32_t nanos, const RecordSink& sink, std::string* err) {
          try {
            return encode_index(reader, secs, nanos, sink, err);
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

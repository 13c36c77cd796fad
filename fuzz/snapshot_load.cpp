// A decoded snapshot rebuilds an index from untrusted lists, levels and
// ids: the rebuild must refuse or absorb any record, and the index it
// gives must answer stats, a search and a save walk without faulting. The
// streaming loader, given the same record as a gzip file, must come to the
// same graph (as the index's reader gives it) or the very same error.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirndb-core/posix_file.h"
#include "lirndb-index/src/snapshot_builder.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "tests/index/support/hnsw_peer.h"

namespace {

namespace idx = lirndb_index;

// Per id (sorted): level, vector bits and lists; then the entry point and
// the counts.
std::vector<uint64_t> graph_of(const idx::HnswIndex& index) {
  const idx::SnapshotReader reader(index);
  idx::SnapshotReader::Cursor node(reader);
  std::vector<std::vector<uint64_t>> rows;
  for (size_t i = 0; i < reader.size(); ++i) {
    node.seek(i);
    std::vector<uint64_t> row{idx::vector_id_high(node.id()), idx::vector_id_low(node.id()),
                              node.level()};
    if (const float* v = node.vector()) {
      for (uint64_t j = 0; j < index.dimension(); ++j) {
        uint32_t bits;
        std::memcpy(&bits, v + j, 4);
        row.push_back(bits);
      }
    }
    for (uint32_t l = 0; l <= node.level(); ++l) {
      const auto list = node.list(l);
      row.push_back(list.size());
      for (const idx::VectorId id : list)
        row.insert(row.end(), {idx::vector_id_high(id), idx::vector_id_low(id)});
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  std::vector<uint64_t> out{raw(index).entry_point_word(), raw(index).dense_count(), index.len()};
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

void check_streamed_load(std::string_view record,
                         const std::variant<std::shared_ptr<idx::HnswIndex>, std::string>& built,
                         bool decoded) {
  lirndb_core::Fd fd(::memfd_create("snapshot", 0));
  if (!fd.valid()) return;
  if (!lirndb_core::write_all(fd.get(), lirndb_tools::gzip_member(record)).ok()) return;
  auto streamed = lirndb_tools::load_index("/proc/self/fd/" + std::to_string(fd.get()));
  fd.reset();
  if (!decoded) {
    if (streamed.index() == 0) std::abort();  // a record that does not decode never loads
    return;
  }
  if (streamed.index() != built.index()) std::abort();
  if (built.index() == 1) {
    if (std::get<1>(streamed) != "Failed to load index: " + std::get<1>(built)) std::abort();
  } else if (graph_of(*std::get<0>(streamed)) != graph_of(*std::get<0>(built))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = lirndb_tools::decode_snapshot_record(bytes);
  if (r.index() != 0) {
    check_streamed_load(bytes, std::string(), /*decoded=*/false);
    return 0;
  }
  // The file layer refuses other versions before a rebuild; the rebuild
  // checks the structure itself, with the file layer's texts.
  const bool sound = std::get<0>(r).format_version == lirndb_tools::kSnapshotFormatVersion;
  auto built = lirndb_tools::index_from_snapshot(std::get<0>(std::move(r)));
  if (sound) check_streamed_load(bytes, built, /*decoded=*/true);
  if (built.index() != 0) return 0;
  const auto& index = *std::get<0>(built);
  (void)index.stats();
  if (index.dimension() <= 4096) (void)index.search(std::vector<float>(index.dimension(), 0.5f), 4);
  // The saver's walk and encoding of the rebuilt index.
  std::string err;
  (void)lirndb_tools::encode_index(
      index, 0, 0, [](std::string_view, std::string*) { return true; }, &err);
  return 0;
}

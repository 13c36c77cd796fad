// load_index: a snapshot file decoded straight into the index's builder
// while it is inflated on a thread of its own.
//
// The direct path takes only records a saver writes: gzip, version 1, at
// least one node, one dimension of at most kDirectMaxDimension for every
// vector, one list per layer, lists no longer than their storage, distinct
// ids, a sound entry point and a whole member, and whatever the builder
// accepts. Anything else makes it step aside, and the whole-record path
// (read_snapshot_file, index_from_snapshot) reads the file again into a
// builder of its own and decides, so every error and every result is that
// path's.
#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lirndb-core/posix_file.h"
#include "lirndb-index/src/snapshot_builder.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "lirndb-tools/src/inflating_source.h"
#include "lirndb-tools/src/io/regular_file.h"

namespace lirndb_tools {

namespace idx = lirndb_index;

namespace {

// Larger vectors go through the whole-record path, which reads them in slices.
constexpr uint64_t kDirectMaxDimension = uint64_t{1} << 20;

// Feeds the builder as the record decoder reads the file; any field the
// direct path does not take stops the decoding.
class DirectLoad final : public RecordVisitor {
 public:
  // The index, or null when the file is for the whole-record path.
  std::shared_ptr<idx::HnswIndex> run(InflatingSource& src);

  bool head(uint32_t version, const SnapshotConfig& config, uint64_t nodes) override {
    if (version != kSnapshotFormatVersion || nodes == 0 || nodes >= idx::kMaxDenseCount)
      return false;
    config_ = config;
    count_ = nodes;
    return true;
  }
  bool begin_node(u128 id, uint64_t values) override {
    if (!builder_) {
      // The dimension comes last in the record: the first vector's length
      // stands for it until then, and must equal it.
      if (values == 0 || values > kDirectMaxDimension) return false;
      builder_ = std::make_unique<idx::SnapshotBuilder>(values, index_config_of(config_), count_);
    } else if (values != builder_->dimension()) {
      return false;
    }
    room_ = builder_->begin_node(id);
    return !builder_->failed();
  }
  std::span<float> vector_room(uint64_t left) override {
    return room_.subspan(room_.size() - static_cast<size_t>(left));
  }
  bool begin_lists(uint64_t lists) override {
    return lists != 0 && lists <= idx::HnswIndex::kMaxLevel + 1;
  }
  bool begin_list(uint64_t layer, uint64_t ids) override {
    if (ids > count_ || ids > builder_->list_storage(static_cast<uint32_t>(layer))) return false;
    list_buf_.resize(static_cast<size_t>(ids));
    return true;
  }
  std::span<u128> list_room(uint64_t left) override {
    return std::span<u128>(list_buf_).subspan(list_buf_.size() - static_cast<size_t>(left));
  }
  bool end_list() override { return builder_->add_list(list_buf_); }
  bool end_node(uint64_t level) override { return builder_->end_node(level); }
  bool tail(const std::optional<u128>& entry_point, uint64_t max_layer, uint64_t dimension,
            uint64_t, uint32_t) override {
    entry_ = entry_point;
    max_layer_ = max_layer;
    return dimension == builder_->dimension();
  }

 private:
  SnapshotConfig config_;
  uint64_t count_ = 0;
  // Held on the heap: its destructor may throw, which a visitor's may not.
  std::unique_ptr<idx::SnapshotBuilder> builder_;
  std::span<float> room_;
  std::vector<u128> list_buf_;
  std::optional<u128> entry_;
  uint64_t max_layer_ = 0;
};

std::shared_ptr<idx::HnswIndex> DirectLoad::run(InflatingSource& src) {
  std::string err;
  if (!decode_record(src, *this, &err) || !src.finish(&err)) return nullptr;
  auto built = builder_->finish(entry_, max_layer_);
  // A repeated id is for the whole record, whose checks see every node under it.
  if (!built.ok() || builder_->replaced_ids()) return nullptr;
  return std::move(built).value();
}

// The index of a file the direct path takes, else null.
std::shared_ptr<idx::HnswIndex> load_direct(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return nullptr;
  const lirndb_core::Fd fd = std::move(opened).value();
  if (!starts_with_gzip_magic(fd.get())) return nullptr;
  try {
    InflatingSource src(fd.get());
    DirectLoad load;
    return load.run(src);
  } catch (const std::exception&) {
    return nullptr;  // out of memory, or no thread to inflate on
  }
}

}  // namespace

std::variant<std::shared_ptr<idx::HnswIndex>, std::string> load_index(
    const std::filesystem::path& path) {
  if (auto index = load_direct(path)) return index;
  auto read = read_snapshot_file(path);
  if (read.index() == 1) return std::get<1>(std::move(read));
  auto built = index_from_snapshot(std::get<0>(std::move(read)));
  if (built.index() == 1) return "Failed to load index: " + std::get<1>(built);
  return built;
}

}  // namespace lirndb_tools

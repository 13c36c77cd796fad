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
#include <limits>
#include <optional>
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

class DirectLoad {
 public:
  explicit DirectLoad(ByteSource& src) : r_(src) {}

  // The index, or null when the file is for the whole-record path.
  std::shared_ptr<idx::HnswIndex> run(InflatingSource& src);

 private:
  bool read_node(uint64_t i);

  RecordReader r_;
  SnapshotConfig config_;
  uint64_t count_ = 0;
  std::optional<idx::SnapshotBuilder> builder_;
  std::vector<u128> list_buf_;
};

bool DirectLoad::read_node(uint64_t i) {
  u128 id;
  uint64_t values;
  if (!r_.u128v(&id) || !r_.u64(&values)) return false;
  if (i == 0) {
    // The dimension comes last in the record: the first vector's length
    // stands for it until then, and must equal it.
    if (values == 0 || values > kDirectMaxDimension) return false;
    builder_.emplace(values, index_config_of(config_), count_);
  } else if (values != builder_->dimension()) {
    return false;
  }
  idx::SnapshotBuilder& b = *builder_;
  const std::span<float> room = b.begin_node(id);
  if (b.failed() || !r_.bytes(room.data(), room.size_bytes())) return false;
  uint64_t layers;
  if (!r_.u64(&layers) || layers == 0 || layers > idx::HnswIndex::kMaxLevel + 1) return false;
  for (uint64_t l = 0; l < layers; ++l) {
    uint64_t m;
    if (!r_.u64(&m) || m > count_ || m > b.list_storage(static_cast<uint32_t>(l))) return false;
    list_buf_.resize(m);
    if (!r_.bytes(list_buf_.data(), m * sizeof(u128)) || !b.add_list(list_buf_)) return false;
  }
  uint64_t level;
  return r_.u64(&level) && b.end_node(level);
}

std::shared_ptr<idx::HnswIndex> DirectLoad::run(InflatingSource& src) {
  uint32_t version;
  if (!r_.u32(&version) || version != kSnapshotFormatVersion || !decode_config(r_, &config_) ||
      !r_.u64(&count_)) {
    return nullptr;
  }
  if (count_ == 0 || count_ >= idx::kMaxDenseCount) return nullptr;
  for (uint64_t i = 0; i < count_; ++i)
    if (!read_node(i)) return nullptr;

  bool has_entry;
  u128 entry = 0;
  uint64_t max_layer, dimension, secs;
  uint32_t nanos;
  if (!r_.tag(&has_entry) || (has_entry && !r_.u128v(&entry)) || !r_.u64(&max_layer) ||
      !r_.u64(&dimension) || !r_.u64(&secs) || !r_.u32(&nanos)) {
    return nullptr;
  }
  const uint64_t carry = nanos / 1'000'000'000u;
  if (secs > std::numeric_limits<uint64_t>::max() - carry ||
      secs + carry > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return nullptr;
  }
  std::string err;
  if (!src.finish(&err) || dimension != builder_->dimension()) return nullptr;
  auto built = builder_->finish(has_entry ? std::optional<u128>(entry) : std::nullopt, max_layer);
  // A repeated id is for the whole record, whose checks see every node under it.
  if (!built.ok() || builder_->replaced_ids()) return nullptr;
  return std::move(built).value();
}

// The index of a file the direct path takes, else null.
std::shared_ptr<idx::HnswIndex> load_direct(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return nullptr;
  lirndb_core::Fd fd(*opened);
  if (!starts_with_gzip_magic(fd.get())) return nullptr;
  try {
    InflatingSource src(fd.get());
    DirectLoad load(src);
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

// save_index: the record encoded straight from the index's reader by the
// record encoder (snapshot_record.h) and handed to the compressing writer in
// record order: nodes in node-map order, each with its vector as f32 and its
// lists as ids.
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "lirndb-index/src/snapshot_builder.h"
#include "lirndb-tools/src/index_snapshot.h"

namespace lirndb_tools {

namespace idx = lirndb_index;

namespace {

// The reader's nodes as the encoder walks them.
class IndexNodes final : public RecordNodes {
 public:
  explicit IndexNodes(const idx::SnapshotReader& reader) : reader_(reader) {}
  size_t size() const override { return reader_.size(); }
  std::unique_ptr<RecordNodeCursor> cursor() const override {
    return std::make_unique<Cursor>(reader_);
  }

 private:
  class Cursor final : public RecordNodeCursor {
   public:
    explicit Cursor(const idx::SnapshotReader& reader)
        : cursor_(reader), dim_(static_cast<size_t>(reader.index().dimension())) {}
    void seek(size_t i) override { cursor_.seek(i); }
    u128 id() const override { return cursor_.id(); }
    std::span<const float> vector() override {
      if (const float* v = cursor_.vector()) return {v, dim_};
      zeros_.assign(dim_, 0.0f);  // an index never publishes a node without its vector
      return zeros_;
    }
    uint64_t lists() const override { return uint64_t{cursor_.level()} + 1; }
    std::span<const u128> list(uint64_t layer) override {
      return cursor_.list(static_cast<uint32_t>(layer));
    }
    uint64_t level() const override { return cursor_.level(); }

   private:
    idx::SnapshotReader::Cursor cursor_;
    const size_t dim_;
    std::vector<float> zeros_;
  };

  const idx::SnapshotReader& reader_;
};

bool encode_reader(const idx::SnapshotReader& reader, uint64_t secs, uint32_t nanos,
                   const RecordSink& sink, std::string* err) {
  const idx::HnswIndex& index = reader.index();
  RecordFrame frame;
  frame.config = snapshot_config_of(index.config());
  frame.dimension = index.dimension();
  if (const auto entry = reader.entry()) {
    frame.max_layer = entry->level;
    frame.entry_point = entry->id;
  }
  return encode_record(frame, IndexNodes(reader), secs, nanos, sink, err);
}

}  // namespace

bool encode_index(const idx::HnswIndex& index, uint64_t saved_secs, uint32_t saved_nanos,
                  const RecordSink& sink, std::string* err) {
  return encode_reader(idx::SnapshotReader(index), saved_secs, saved_nanos, sink, err);
}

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
            return encode_reader(reader, secs, nanos, sink, err);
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

/*
 * Turns an index into an in-memory snapshot record, and such a record into bytes or a file.
 * snapshot_of copies the nodes out through the index's reader. In the other direction,
 * SnapshotNodes presents the stored nodes through the cursor interface that the encoder walks, and
 * both output functions go through the same encode helper, differing in where the bytes go and
 * where the save time comes from.
 */
#include "tools/support/snapshot_records.h"

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "lirndb-index/src/snapshot_builder.h"
#include "lirndb-tools/src/index_snapshot.h"

namespace lirndb_tools_test {

namespace lt = lirndb_tools;
namespace idx = lirndb_index;

lt::IndexSnapshot snapshot_of(const idx::HnswIndex& index) {
  lt::IndexSnapshot s;
  s.config = lt::snapshot_config_of(index.config());
  s.dimension = index.dimension();
  const auto dim = static_cast<size_t>(index.dimension());
  const idx::SnapshotReader reader(index);
  idx::SnapshotReader::Cursor cursor(reader);
  s.nodes.reserve(reader.size());
  for (size_t i = 0; i < reader.size(); ++i) {
    cursor.seek(i);
    lt::SnapshotNode out;
    out.id = cursor.id();
    out.level = cursor.level();
    // A node takes part in layer 0 up to its level, so level 2 needs three lists.
    out.neighbors.resize(size_t{cursor.level()} + 1);
    for (uint32_t l = 0; l <= cursor.level(); ++l) {
      const auto list = cursor.list(l);
      out.neighbors[l].assign(list.begin(), list.end());
    }
    // A node without a vector is recorded as dim zeros, which keeps every stored vector at the
    // full dimension.
    if (const float* v = cursor.vector()) {
      out.vector.assign(v, v + dim);
    } else {
      out.vector.assign(dim, 0.0f);
    }
    s.nodes.push_back(std::move(out));
  }
  // With no entry point, as in an empty index, max_layer and entry_point keep their initial
  // values.
  if (const auto entry = reader.entry()) {
    s.max_layer = entry->level;
    s.entry_point = entry->id;
  }
  return s;
}

namespace {

// The nodes of a whole record as the encoder walks them.
class SnapshotNodes final : public lt::RecordNodes {
 public:
  explicit SnapshotNodes(const lt::IndexSnapshot& s) : s_(s) {}
  size_t size() const override { return s_.nodes.size(); }
  std::unique_ptr<lt::RecordNodeCursor> cursor() const override {
    return std::make_unique<Cursor>(s_);
  }

 private:
  // Points into the record's nodes without copying, so the record must outlive the cursor and its
  // nodes must not change meanwhile. seek must come before any accessor, since n_ starts null, and
  // i must be below size().
  class Cursor final : public lt::RecordNodeCursor {
   public:
    explicit Cursor(const lt::IndexSnapshot& s) : s_(s) {}
    void seek(size_t i) override { n_ = &s_.nodes[i]; }
    lt::u128 id() const override { return n_->id; }
    std::span<const float> vector() override { return n_->vector; }
    uint64_t lists() const override { return n_->neighbors.size(); }
    std::span<const lt::u128> list(uint64_t layer) override {
      return n_->neighbors[static_cast<size_t>(layer)];
    }
    uint64_t level() const override { return n_->level; }

   private:
    const lt::IndexSnapshot& s_;
    const lt::SnapshotNode* n_ = nullptr;
  };
  const lt::IndexSnapshot& s_;
};

// The time is passed separately from `s` so that the caller chooses it; the saved_secs and
// saved_nanos in `s` are not read here.
bool encode(const lt::IndexSnapshot& s, uint64_t secs, uint32_t nanos, const lt::RecordSink& sink,
            std::string* err) {
  const lt::RecordFrame frame{s.format_version, s.config, s.entry_point, s.max_layer, s.dimension};
  return lt::encode_record(frame, SnapshotNodes(s), secs, nanos, sink, err);
}

}  // namespace

std::string encode_snapshot_record(const lt::IndexSnapshot& s) {
  std::string out, err;
  encode(
      s, s.saved_secs, s.saved_nanos,
      [&](std::string_view bytes, std::string*) {
        // The encoder may deliver the record in pieces; appending joins them in order, and
        // returning true lets it go on.
        out.append(bytes);
        return true;
      },
      &err);
  return out;
}

std::optional<std::string> write_snapshot_file(const std::filesystem::path& path,
                                               const lt::IndexSnapshot& s) {
  // The stream writer supplies the time and the sink, so the file's save time can differ from the
  // one held in `s`.
  return lt::write_snapshot_stream(
      path, [&](uint64_t secs, uint32_t nanos, const lt::RecordSink& sink, std::string* err) {
        return encode(s, secs, nanos, sink, err);
      });
}

}  // namespace lirndb_tools_test

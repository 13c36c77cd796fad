// The index in and out of the snapshot file: the golden empty record, the
// save -> load -> save round trip, and the rebuild rules.
#include "lirndb-tools/src/index_snapshot.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "index/support/hnsw_peer.h"
#include "tools/support/files.h"
#include "tools/support/run.h"
#include "tools/support/snapshot_records.h"

namespace lirndb_tools {
namespace {

using lirndb_tools_test::encode_snapshot_record;
using lirndb_tools_test::snapshot_of;

namespace idx = lirndb_index;
using lirndb_index::raw;
using lirndb_tools_test::slurp;
using lirndb_tools_test::TempDir;

// Builds HNSW indexes from fixed seeds, or records by hand, and takes them through the snapshot
// file and back. One route is save_index and load_index; the other reads the whole record with
// read_snapshot_file and hands it to index_from_snapshot. Files are compared by bytes or as sorted
// records, loaded indexes by the flat IndexState that state_of collects, and failures by their
// exact error text. The later tests start from the one five-node record of hand_made and change a
// copy for each case, so its ids, node order and lists are shared by all of their expected values.
idx::HnswConfig build_config() {
  idx::HnswConfig c;
  c.max_connections = 16;
  c.max_connections_layer0 = 32;
  c.ef_construction = 100;
  c.ef_search = 500;
  return c;
}

// Caps of 6 and 12 and several layers, so that lists fill and overflow.
idx::HnswConfig small_caps_config(idx::DistanceMetric metric, idx::Precision precision) {
  // Starts from build_config and lowers only the two caps. The level multiplier is set outright,
  // because build_config leaves it at its default.
  idx::HnswConfig config = build_config();
  config.max_connections = 6;
  config.max_connections_layer0 = 12;
  config.metric = metric;
  config.precision = precision;
  config.level_multiplier = 0.6f;
  return config;
}

// Inflates a single gzip member in steps of 32 KiB. Adding 16 to the window bits makes zlib expect
// the gzip wrapper, so its header and trailer are checked too. Input that is cut short makes
// inflate return something other than Z_OK, which ends the loop and fails the Z_STREAM_END
// expectation.
std::string gunzip(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[1 << 15];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what this round produced; the
    // last round usually fills only part of the buffer.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Gives an index of n random vectors with ids 1000, 1003, 1006 and so on; 600 vectors end at id
// 2797. The level generator and the vectors both have fixed seeds, so a failing case can be
// repeated. Tests that insert an id again rely on the same id formula.
std::shared_ptr<idx::HnswIndex> built(size_t n, size_t dim, idx::HnswConfig c) {
  auto index = std::make_shared<idx::HnswIndex>(dim, c);
  // The seed has to be set before the first insert, since levels are drawn as nodes go in.
  index->seed_level_generator(7);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = u(rng);
    EXPECT_TRUE(index->insert(1000 + i * 3, std::move(v)).ok());
  }
  return index;
}

// The record with nodes sorted by id and the save time left out.
IndexSnapshot comparable(IndexSnapshot s) {
  // std::sort does not keep the order of equal ids, so the result is only well defined for records
  // whose ids are unique, as those from built are.
  std::sort(s.nodes.begin(), s.nodes.end(),
            [](const SnapshotNode& a, const SnapshotNode& b) { return a.id < b.id; });
  // Two saves of the same index happen at different times, which would make otherwise equal
  // records differ.
  s.saved_secs = 0;
  s.saved_nanos = 0;
  return s;
}

// A read error is reported as a test failure and an empty record is returned, so the caller goes
// on to its own comparisons instead of throwing.
IndexSnapshot read_back(const std::filesystem::path& p) {
  auto r = read_snapshot_file(p);
  EXPECT_EQ(r.index(), 0u) << (r.index() == 1 ? std::get<1>(r) : "");
  return r.index() == 0 ? std::get<0>(std::move(r)) : IndexSnapshot{};
}

// Everything a load sets, by dense number: ids, levels, supersession, each
// list with its version, parent and pinned entry, the stored vector bits,
// and the entry point.
struct IndexState {
  uint64_t entry_word = 0, dense = 0, vectors = 0, len = 0;
  // One row for each dense number. A number without a node keeps an empty row, so the position in
  // this vector is still the dense number.
  std::vector<std::vector<uint64_t>> nodes;
  friend bool operator==(const IndexState&, const IndexState&) = default;
};

// Flattens each node into one row: the two id halves, level and superseded flag; then for each
// layer the count, version, parent, pinned entry and neighbours; then the vector bits. Writing the
// count before the neighbours keeps rows unambiguous: lists {1, 2} and {} cannot look the same as
// {1} and {2}.
IndexState state_of(const idx::HnswIndex& index) {
  IndexState st{raw(index).entry_point_word(),
                raw(index).dense_count(),
                raw(index).vector_count(),
                index.len(),
                {}};
  // One buffer serves the lists of all layers, so it must have room for the larger of the layer 0
  // storage and the upper cap; read is given no size.
  std::vector<idx::InternalId> buf(std::max(raw(index).storage_layer0(), raw(index).cap_upper()));
  std::vector<float> wide(index.dimension());
  for (uint64_t d = 0; d < raw(index).dense_count(); ++d) {
    std::vector<uint64_t> row;
    const idx::HnswNode* n = raw(index).node(static_cast<idx::InternalId>(d));
    if (n != nullptr) {
      // Ids have 128 bits and a row holds 64-bit words, so both halves are kept; otherwise ids
      // that differ only in the high half would compare equal.
      row = {idx::vector_id_low(n->id), idx::vector_id_high(n->id), n->level, n->superseded()};
      for (uint32_t l = 0; l <= n->level; ++l) {
        const idx::NeighborList list = raw(index).neighbors(*n, l);
        const uint32_t count = list.read(buf.data());
        row.insert(row.end(), {count, list.version(), list.parent(), list.pinned()});
        row.insert(row.end(), buf.begin(), buf.begin() + count);
      }
      const float* v = raw(index).node_f32(*n, wide.data());
      for (uint64_t j = 0; j < index.dimension(); ++j) {
        uint32_t bits;
        // Comparing bits is stricter than comparing floats: 0.0 and -0.0 count as different, and a
        // NaN equals itself.
        std::memcpy(&bits, v + j, 4);
        row.push_back(bits);
      }
    }
    st.nodes.push_back(std::move(row));
  }
  return st;
}

// What the whole-record path makes of a file: the index's state or the error.
std::variant<IndexState, std::string> whole_record_load(const std::filesystem::path& p) {
  auto read = read_snapshot_file(p);
  // A read error is passed on unchanged, while a rebuild error gets a prefix below. The results
  // are compared with those of load_index as they are, so these texts must match the ones it gives
  // at each stage.
  if (read.index() == 1) return std::get<1>(read);
  auto built = index_from_snapshot(std::get<0>(std::move(read)));
  if (built.index() == 1) return "Failed to load index: " + std::get<1>(built);
  return state_of(*std::get<0>(built));
}

// Gives the same variant as whole_record_load, so that one == compares outcome, state and error
// text together.
std::variant<IndexState, std::string> streamed_load(const std::filesystem::path& p) {
  auto loaded = load_index(p);
  if (loaded.index() == 1) return std::get<1>(loaded);
  return state_of(*std::get<0>(loaded));
}

// Returns null after reporting a failed rebuild, so callers assert on the pointer before they use
// it.
std::shared_ptr<idx::HnswIndex> rebuilt(IndexSnapshot s) {
  auto r = index_from_snapshot(std::move(s));
  EXPECT_EQ(r.index(), 0u) << (r.index() == 1 ? std::get<1>(r) : "");
  return r.index() == 0 ? std::get<0>(r) : nullptr;
}

// Pins the layout byte by byte, so a field that moves, changes width or gets another default fails
// here even when save and load still agree with each other.
TEST(IndexSnapshotFile, EmptyIndexGoldenRecord) {
  TempDir dir;
  const auto path = dir.path() / "empty.idx";
  idx::HnswIndex empty(64, build_config());
  ASSERT_EQ(save_index(empty, path), std::nullopt);
  const std::string file = slurp(path);
  // The gzip magic, method 8 for deflate, no flags, a zero time, no extra flags and 255 for an
  // unknown system. The zero time keeps the header the same for every save. The length 10 is given
  // because the literal holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(file.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(std::system(("gzip -t '" + path.string() + "'").c_str()), 0);
  const std::string record = gunzip(file);
  // 105 bytes of fixed content and 12 of save time.
  ASSERT_EQ(record.size(), 117u);
  // Numbers are little-endian: f4 01 is 0x01f4, or 500, and 50 c3 is 0xc350, or 50000. The level
  // multiplier is a 4-byte float, about 0.2885.
  const std::string head(
      "\x01\x00\x00\x00"                   // format version
      "\x10\x00\x00\x00\x00\x00\x00\x00"   // M 16
      "\x20\x00\x00\x00\x00\x00\x00\x00"   // M0 32
      "\x63\xbb\x93\x3e"                   // level multiplier 1/ln 32
      "\x64\x00\x00\x00\x00\x00\x00\x00"   // ef_construction 100
      "\xf4\x01\x00\x00\x00\x00\x00\x00"   // ef_search 500
      "\x00\x00\x00\x00"                   // Cosine
      "\x01\x00\x00\x00\x00"               // precision present, F32
      "\x01\x01\x01\x01\x00\x00\x00"       // flags
      "\x08\x00\x00\x00\x00\x00\x00\x00"   // pq_segments
      "\x08\x00\x00\x00\x00\x00\x00\x00"   // pq_bits
      "\x50\xc3\x00\x00\x00\x00\x00\x00"   // pq_train_threshold
      "\x00\x00\x00\x00\x00\x00\x00\x00"   // no nodes
      "\x00"                               // no entry point
      "\x00\x00\x00\x00\x00\x00\x00\x00"   // max_layer
      "\x40\x00\x00\x00\x00\x00\x00\x00",  // dimension 64
      105);
  EXPECT_EQ(record.substr(0, 105), head);  // the last 12 bytes are the save time

  auto loaded = load_index(path);
  ASSERT_EQ(loaded.index(), 0u);
  const auto& index = *std::get<0>(loaded);
  const idx::IndexStats st = index.stats();
  EXPECT_EQ(st.num_nodes, 0u);
  EXPECT_EQ(st.max_layer, 0u);
  EXPECT_EQ(st.dimension, 64u);
  // With no nodes the average must come out as zero, not as the NaN of a division by zero.
  EXPECT_EQ(st.avg_connections, 0.0f);
  EXPECT_FALSE(raw(index).entry_point().has_value());
  // Searching an index without an entry point succeeds with no hits; it is not an error.
  auto hits = index.search(std::vector<float>(64, 1.0f), 5);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

// Saves an index, loads it and saves the loaded one again, then compares both records and both
// live indexes. With F16 and BF16 this also shows that the narrower vectors lose nothing more on a
// second pass.
TEST(IndexSnapshotFile, SaveLoadSaveRoundTrip) {
  struct Case {
    const char* what;
    idx::DistanceMetric metric;
    idx::Precision precision;
  };
  for (const Case& c : {Case{"cosine f32", idx::DistanceMetric::Cosine, idx::Precision::F32},
                        Case{"euclidean f16", idx::DistanceMetric::Euclidean, idx::Precision::F16},
                        Case{"dot bf16", idx::DistanceMetric::DotProduct, idx::Precision::BF16}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto original = built(600, 12, small_caps_config(c.metric, c.precision));
    ASSERT_EQ(save_index(*original, dir.path() / "a"), std::nullopt);
    auto loaded = load_index(dir.path() / "a");
    ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded);
    const auto& index = *std::get<0>(loaded);
    ASSERT_EQ(save_index(index, dir.path() / "b"), std::nullopt);

    const IndexSnapshot a = comparable(read_back(dir.path() / "a"));
    const IndexSnapshot b = comparable(read_back(dir.path() / "b"));
    EXPECT_EQ(a.nodes.size(), 600u);
    // Guards the test itself: if all nodes were on layer 0, the lists of the upper layers would go
    // through the trip untested.
    EXPECT_GT(a.max_layer, 0u);
    EXPECT_EQ(a, b);

    const idx::IndexStats s0 = original->stats(), s1 = index.stats();
    EXPECT_EQ(s0.num_nodes, s1.num_nodes);
    EXPECT_EQ(s0.max_layer, s1.max_layer);
    EXPECT_EQ(s0.avg_connections, s1.avg_connections);
    // The graph came back as it was: searches give the same answers.
    for (size_t i = 0; i < a.nodes.size(); i += 37) {
      auto h0 = original->search(a.nodes[i].vector, 5);
      auto h1 = index.search(a.nodes[i].vector, 5);
      ASSERT_TRUE(h0.ok() && h1.ok());
      EXPECT_EQ(*h0, *h1);
    }
  }
}

// Checks both directions against the simpler route: the bytes save_index writes against a record
// encoded in one piece, and the index load_index builds against one rebuilt from the parsed
// record.
TEST(IndexSnapshotFile, StreamedSaveAndLoadEqualTheWholeRecordPaths) {
  struct Case {
    const char* what;
    idx::DistanceMetric metric;
    idx::Precision precision;
    size_t n;
    bool reinsert;
  };
  for (const Case& c :
       {Case{"cosine f32, re-inserted ids", idx::DistanceMetric::Cosine, idx::Precision::F32, 1500,
             true},
        Case{"euclidean f16", idx::DistanceMetric::Euclidean, idx::Precision::F16, 700, false},
        Case{"dot bf16, re-inserted ids", idx::DistanceMetric::DotProduct, idx::Precision::BF16,
             700, true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto index = built(c.n, 12, small_caps_config(c.metric, c.precision));
    if (c.reinsert) {
      // Superseded nodes stay in lists: saved, they become repeats and
      // self-references the loader leaves out.
      std::mt19937 rng(5);
      std::uniform_real_distribution<float> u(-1, 1);
      // Every fourth id goes in again with a new vector, 375 of the 1500 in the first case. The id
      // formula is that of built, so each insert replaces an existing id instead of adding one.
      for (size_t i = 0; i < c.n; i += 4) {
        std::vector<float> v(12);
        for (auto& x : v) x = u(rng);
        ASSERT_TRUE(index->insert(1000 + i * 3, std::move(v)).ok());
      }
    }
    const auto path = dir.path() / "a";
    ASSERT_EQ(save_index(*index, path), std::nullopt);
    // The file is the one the whole record gives, saved_at included.
    IndexSnapshot s = snapshot_of(*index);
    const IndexSnapshot back = read_back(path);
    // The record taken from the live index has no share in the time written to the file, so that
    // is copied over before the bytes are compared.
    s.saved_secs = back.saved_secs;
    s.saved_nanos = back.saved_nanos;
    // Compressed bytes are compared, not just the record, so the saver must also cut and compress
    // its data exactly as gzip_member does.
    EXPECT_EQ(slurp(path), gzip_member(encode_snapshot_record(s)));

    const auto whole = whole_record_load(path);
    // Requires a successful load first; otherwise two equal errors would pass the comparison
    // below.
    ASSERT_EQ(whole.index(), 0u) << std::get<1>(whole);
    EXPECT_TRUE(streamed_load(path) == whole);
  }
}

// Five nodes, of which 10 and 30 reach layer 1. A node is given as id, vector, one neighbour list
// per layer from layer 0 up, and level, so it needs level + 1 lists. The cases address nodes by
// position: nodes[1] is id 20 and nodes[3] is id 40.
IndexSnapshot hand_made() {
  IndexSnapshot s;
  s.config.max_connections = 4;
  s.config.max_connections_layer0 = 4;
  s.config.metric = 1;
  s.config.precision = 0;
  s.dimension = 2;
  // The layer 0 list has an unknown id 99, the node's own id 10 and a second 30. Of its five
  // entries, more than the cap of 4, only 30 and 20 remain after a rebuild.
  s.nodes.push_back({10, {0, 0}, {{30, 99, 10, 30, 20}, {30}}, 1});
  s.nodes.push_back({20, {1, 0}, {{10}}, 0});
  s.nodes.push_back({30, {0, 1}, {{10, 20}, {10}}, 1});
  s.nodes.push_back({40, {-1, 0}, {{10}}, 0});
  s.nodes.push_back({50, {0, -1}, {{10}}, 0});
  s.entry_point = 10;
  s.max_layer = 1;
  return s;
}

// Reads one list and translates its dense numbers back to ids, in list order. The id must be in
// the index and the layer no higher than the node's level.
std::vector<idx::VectorId> list_ids(const idx::HnswIndex& index, idx::VectorId id, uint32_t layer) {
  const idx::HnswNode* n = raw(index).node(*raw(index).node_id_to_dense(id));
  std::vector<idx::InternalId> dense(64);
  // read fills the buffer before resize cuts it to the returned count, so the 64 places must be
  // enough for the longest list asked for.
  dense.resize(raw(index).neighbors(*n, layer).read(dense.data()));
  std::vector<idx::VectorId> out;
  for (auto d : dense) out.push_back(*raw(index).dense_to_node_id(d));
  return out;
}

TEST(IndexSnapshotFile, RebuildFollowsTheFile) {
  auto index = rebuilt(hand_made());
  ASSERT_NE(index, nullptr);
  // Dense numbers in file order; unknown ids, the node itself and repeats
  // are left out of a list, the rest keep their order.
  EXPECT_EQ(raw(*index).dense_to_node_id(0), idx::VectorId{10});
  EXPECT_EQ(raw(*index).dense_to_node_id(2), idx::VectorId{30});
  EXPECT_EQ(list_ids(*index, 10, 0), (std::vector<idx::VectorId>{30, 20}));
  EXPECT_EQ(list_ids(*index, 10, 1), (std::vector<idx::VectorId>{30}));
  ASSERT_TRUE(raw(*index).entry_point().has_value());
  // Id 10 comes first in the file, hence dense number 0.
  EXPECT_EQ(raw(*index).entry_point()->dense, 0u);
  EXPECT_EQ(raw(*index).entry_point()->level, 1u);
  const idx::IndexStats st = index->stats();
  EXPECT_EQ(st.num_nodes, 5u);
  EXPECT_EQ(st.max_layer, 1u);
  EXPECT_FLOAT_EQ(st.avg_connections, 9.0f / 5.0f);  // (2+1) + 1 + (2+1) + 1 + 1
  // The query lies by node 20 at (1, 0): the squared distance is 0.02, against 0.82 to node 10 at
  // the origin. Search starts at node 10 and has to follow its rebuilt list to get there.
  auto hits = index->search(std::vector<float>{0.9f, 0.1f}, 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, idx::VectorId{20});

  // A repeated id: the later node holds it, with the later entry's lists.
  IndexSnapshot dup = hand_made();
  // This is the sixth entry, so it gets dense number 5, while the count of nodes stays at five
  // because the id is not new.
  dup.nodes.push_back({20, {5, 5}, {{30}}, 0});
  index = rebuilt(dup);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->stats().num_nodes, 5u);
  EXPECT_EQ(raw(*index).node_id_to_dense(20), idx::InternalId{5});
  EXPECT_EQ(list_ids(*index, 20, 0), (std::vector<idx::VectorId>{30}));

  // An entry point that names no node: no entry point.
  IndexSnapshot lost = hand_made();
  lost.entry_point = 77;
  index = rebuilt(lost);
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(raw(*index).entry_point().has_value());
}

// Does not say which files load and which fail, only that both routes agree, down to the error
// text. A rule changed in one loader but not in the other shows up here.
TEST(IndexSnapshotFile, LoadOfUnusualFilesIsTheWholeRecordPaths) {
  struct Case {
    const char* what;
    void (*mutate)(IndexSnapshot&);
  };
  const Case cases[] = {
      {"unknown ids, self and repeats in lists", [](IndexSnapshot&) {}},
      {"a repeated id",
       [](IndexSnapshot& s) {
         s.nodes.push_back({20, {5, 5}, {{30}}, 0});
       }},
      {"an unknown entry point", [](IndexSnapshot& s) { s.entry_point = 77; }},
      {"no entry point and no top layer",
       [](IndexSnapshot& s) {
         // The nodes stay, so this is an index with content but no place for a search to start.
         s.entry_point.reset();
         s.max_layer = 0;
       }},
      {"no nodes",
       [](IndexSnapshot& s) {
         s.nodes.clear();
         s.entry_point.reset();
         s.max_layer = 0;
       }},
      {"ids of 64 and 128 bits",
       [](IndexSnapshot& s) {
         // One id needs more than 64 bits and the other more than 32, and both also appear as
         // neighbours. They replace ids 40 and 50, which no list names, so no reference is left
         // dangling.
         const u128 big = (u128{1} << 100) + 3, wide = u128{1} << 40;
         s.nodes[3].id = big;
         s.nodes[4].id = wide;
         s.nodes[0].neighbors[0] = {big, 20, wide, 30};
         s.nodes[1].neighbors[0] = {wide, big};
       }},
      {"entry level disagrees", [](IndexSnapshot& s) { s.max_layer = 0; }},
      {"short vector", [](IndexSnapshot& s) { s.nodes[2].vector.pop_back(); }},
      {"dimension differs", [](IndexSnapshot& s) { s.dimension = 3; }},
      {"level above the index's",
       [](IndexSnapshot& s) {
         s.nodes[1].level = 17;
         // Level 17 needs 18 lists. With the count in step, the level is the only thing wrong with
         // the node.
         s.nodes[1].neighbors.resize(18);
       }},
      {"list beyond its storage",
       [](IndexSnapshot& s) {
         // Lowers the upper cap to 1 and gives node 30 two neighbours on layer 1. Node 20 is
         // raised to that layer first, so both neighbours are known, distinct and present there,
         // and only the length of the list is at issue.
         s.config.max_connections = 1;
         s.nodes[1].level = 1;
         s.nodes[1].neighbors.resize(2);
         s.nodes[2].neighbors[1] = {10, 20};
       }},
      {"the reserved id", [](IndexSnapshot& s) { s.nodes[1].id = ~idx::VectorId{0}; }},
      {"version 2", [](IndexSnapshot& s) { s.format_version = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    IndexSnapshot s = hand_made();
    c.mutate(s);
    const std::string record = encode_snapshot_record(s);
    // Each record is tried compressed, as bare bytes without a gzip wrapper, and as a member cut
    // after 60 bytes, so the comparison also covers errors from before the record is complete.
    for (const auto& [name, bytes] :
         {std::pair{"gzip", gzip_member(record)}, std::pair{"plain", record},
          std::pair{"gzip cut", gzip_member(record).substr(0, 60)}}) {
      SCOPED_TRACE(name);
      const auto path = dir.write(name, bytes);
      const auto whole = whole_record_load(path);
      const auto streamed = streamed_load(path);
      EXPECT_TRUE(streamed == whole)
          << (whole.index() == 1 ? std::get<1>(whole) : "(loaded)") << " / "
          << (streamed.index() == 1 ? std::get<1>(streamed) : "(loaded)");
    }
  }
}

// Calls index_from_snapshot directly, with no file involved, so these are the checks of the
// rebuild itself. The node numbers in the messages are positions in the record, not ids: node 1 is
// id 20.
TEST(IndexSnapshotFile, RebuildRefusesWhatTheIndexCannotHold) {
  struct Case {
    const char* what;
    void (*mutate)(IndexSnapshot&);
    const char* error;
  };
  const Case cases[] = {
      {"level above the index's maximum",
       [](IndexSnapshot& s) {
         s.nodes[1].level = 17;
         s.nodes[1].neighbors.resize(18);
       },
       "Invalid snapshot: node 1 has level 17 above 16"},
      {"the reserved id", [](IndexSnapshot& s) { s.nodes[1].id = ~idx::VectorId{0}; },
       "Invalid snapshot: node 1 has the reserved id 340282366920938463463374607431768211455"},
      {"list longer than its storage",
       [](IndexSnapshot& s) {
         s.config.max_connections = 1;
         s.nodes[1].level = 1;
         s.nodes[1].neighbors.resize(2);
         s.nodes[2].neighbors[1] = {10, 20};
       },
       "Invalid snapshot: node 2 lists 2 neighbours on layer 1, at most 1"},
      {"short vector (checked again here)", [](IndexSnapshot& s) { s.nodes[0].vector.pop_back(); },
       "Invalid snapshot: node 0 has 1 values, dimension is 2"},
      {"no nodes, a dimension no vector of the index can have",
       [](IndexSnapshot& s) {
         s.nodes.clear();
         s.entry_point.reset();
         s.max_layer = 0;
         // Without nodes there is no vector whose length could disagree, so the dimension has to
         // be checked by itself. The value is 2^59, and the limit in the message is 2^28.
         s.dimension = uint64_t{1} << 59;
       },
       "Invalid snapshot: dimension 576460752303423488 exceeds the index's 268435456"},
      {"nodes whose lists at the caps outweigh their record many times",
       [](IndexSnapshot& s) {
         // 384 KB of record, 148 MB of lists at caps of 1024.
         s.config.max_connections = 1024;
         s.config.max_connections_layer0 = 1024;
         s.nodes.clear();
         s.entry_point.reset();
         s.max_layer = 0;
         // Each node is on level 16, the highest allowed, with 17 empty lists. The message works
         // out to 74056 bytes a node: 907 of them make 67168792, the first total above 64 MiB
         // (67108864), where 906 make 67094736. Changing the caps, the level or the dimension here
         // changes the figures in the message.
         for (idx::VectorId id = 1; id <= 2000; ++id)
           s.nodes.push_back({id, {0, 0}, std::vector<std::vector<u128>>(17), 16});
       },
       // Refused at the first node that passes the bound, before the rest
       // takes memory.
       "Invalid snapshot: its first 907 nodes would take 67168792 bytes of lists and vectors, "
       "more than 32 times the 174272 bytes of their record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IndexSnapshot s = hand_made();
    c.mutate(s);
    auto r = index_from_snapshot(std::move(s));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), c.error);
  }
}

}  // namespace
}  // namespace lirndb_tools

// The Arrow IPC stream reader and the ingestion driver, on streams written by
// an independent writer (fixtures/arrow/, see make_fixtures.mjs there) and on
// hand-built streams that no ordinary writer produces.
#include "lirndb-index/src/arrow_ipc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "arrow_ipc_generated.h"

namespace lirndb_index {
namespace {

namespace fb = arrow_fb;
using Kind = ArrowIpcError::Kind;

// Feeds Arrow IPC streams to the ingestion driver and checks the batches its sink receives or the
// error it returns. Streams come from fixture files or from StreamBuilder, which frames a schema
// and record batches whose fields a test can bend one at a time. ingest runs the driver with a
// sink that copies ids and floats into a Collected, so that content, order and batch limits can be
// compared. A failure ends the stream but does not take back earlier batches, so the failing tests
// also check what had reached the sink by then.
std::vector<uint8_t> fixture(const std::string& name) {
  const std::string path = std::string(LIRNDB_SOURCE_DIR) + "/tests/index/fixtures/arrow/" + name;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened is reported here, and the function then returns an empty vector.
  // A fatal assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a sink received, batch by batch.
struct Collected {
  // One entry per call of the sink, which shows how the rows were split and not just how many
  // there were.
  std::vector<uint64_t> batch_rows;
  std::vector<uint64_t> ids;
  std::vector<float> values;
};

// The sink copies what it is shown during the call and reports all rows as taken. got must outlive
// the call, since the lambda holds the bare pointer.
ArrowIngestResult ingest(std::span<const uint8_t> bytes, uint64_t dim, Collected* got) {
  return ingest_arrow_ipc(bytes, dim, [got](const ArrowVectorBatch& b) {
    got->batch_rows.push_back(b.rows);
    // The ids are read through id(r) because they may be misaligned in the input.
    for (uint64_t r = 0; r < b.rows; ++r) got->ids.push_back(b.id(r));
    got->values.insert(got->values.end(), b.values, b.values + b.value_count);
    return IndexResult<uint64_t>(b.rows);
  });
}

// The fixtures' floats: row r holds (4r + j) / 4.
std::vector<float> fixture_values(size_t rows) {
  std::vector<float> v(rows * 4);
  // Index 4, the first float of row 1, gives 1.0. Quarters this small are exact in a float, so the
  // tests can compare for equality.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) / 4;
  return v;
}

TEST(ArrowIpcTest, ValidStreamsFromAnIndependentWriter) {
  struct Case {
    const char* file;
    std::vector<uint64_t> batch_rows;  // batches the sink sees (empty ones are skipped)
    std::vector<uint64_t> ids;
  };
  // The large ids exceed the signed 64-bit range or need all their bits, so a detour through a
  // signed integer or a double would change them. The empty batch in the middle must neither reach
  // the sink nor end the stream.
  const Case cases[] = {
      {"one_batch.arrows", {3}, {10, 11, 12}},
      {"two_batches.arrows", {2, 3}, {1, 2, 3, 4, 5}},
      {"empty_middle.arrows", {2, 4}, {1, 2, 3, 4, 5, 6}},
      {"large_ids.arrows",
       {3},
       {0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFF00000001ull}},
      {"legacy_framing.arrows", {2}, {7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> bytes = fixture(c.file);
    Collected got;
    ArrowIngestResult r = ingest(bytes, 4, &got);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.count(), c.ids.size());
    EXPECT_EQ(got.batch_rows, c.batch_rows);
    EXPECT_EQ(got.ids, c.ids);
    EXPECT_EQ(got.values, fixture_values(c.ids.size()));

    // The same bytes at an odd address: metadata, ids and floats are all
    // misaligned, and the floats come out copied, with the same values.
    std::vector<uint8_t> shifted(bytes.size() + 1);
    // The stream is copied to index 1, leaving one unused byte in front, which subspan then skips.
    std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
    Collected again;
    ArrowIngestResult r2 = ingest(std::span(shifted).subspan(1), 4, &again);
    ASSERT_TRUE(r2.ok()) << r2.error().message();
    EXPECT_EQ(again.ids, got.ids);
    EXPECT_EQ(again.values, got.values);
  }
}

TEST(ArrowIpcTest, NullSlotsReadAsTheirStoredBytes) {
  Collected got;
  ArrowIngestResult r = ingest(fixture("nulls.arrows"), 4, &got);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Both rows are counted and delivered: a row is not dropped for holding a null.
  EXPECT_EQ(r.count(), 2u);
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(got.values, (std::vector<float>{0, 0, 0, 0, 4, 5, 6, 7}));
}

TEST(ArrowIpcTest, RefusedStreamsGiveTheirErrorAndReachNoSink) {
  struct Case {
    const char* file;
    uint64_t dim;
    const char* message;
  };
  // Messages are compared in full, as callers see them. The same file that is valid at dimension 4
  // fails at 8, and a stream with a schema but no rows is an error, not a success with count 0.
  const Case cases[] = {
      {"three_columns.arrows", 4,
       "Invalid schema: expected 'id' (UInt64) and 'vector' (FixedSizeList<Float32>), got: "
       "expected 2 columns (id, vector), got 3"},
      {"int32_ids.arrows", 4,
       "Invalid schema: expected 'id' (UInt64) and 'vector' (FixedSizeList<Float32>), got: "
       "id column must be UInt64, got Int32"},
      {"int64_ids.arrows", 4,
       "Invalid schema: expected 'id' (UInt64) and 'vector' (FixedSizeList<Float32>), got: "
       "id column must be UInt64, got Int64"},
      {"list_vectors.arrows", 4,
       "Invalid schema: expected 'id' (UInt64) and 'vector' (FixedSizeList<Float32>), got: "
       "vector column must be FixedSizeList<Float32>, got List(Float32)"},
      {"float64_items.arrows", 4,
       "Invalid schema: expected 'id' (UInt64) and 'vector' (FixedSizeList<Float32>), got: "
       "vector inner type must be Float32, got Float64"},
      {"one_batch.arrows", 8, "Dimension mismatch: index expects 8, got 4"},
      {"schema_only.arrows", 4, "Empty batch: no vectors to insert"},
      {"file_format.arrow", 4,
       "Arrow error: input is in the Arrow IPC file format (ARROW1 magic), not the stream format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Collected got;
    ArrowIngestResult r = ingest(fixture(c.file), c.dim, &got);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // These errors are found before any batch is handed over.
    EXPECT_TRUE(got.batch_rows.empty());
  }
}

TEST(ArrowIpcTest, EveryPrefixOfAValidStreamIsAcceptedOrRefusedCleanly) {
  for (const char* file : {"two_batches.arrows", "legacy_framing.arrows", "nulls.arrows"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = fixture(file);
    // A stream may stop at a message boundary without an end marker, so a shorter prefix can also
    // be accepted, with fewer rows.
    size_t accepted = 0;  // the cut fell on a message boundary after a batch
    for (size_t len = 0; len <= bytes.size(); ++len) {
      // A fresh allocation per prefix, so ASan sees any read past its end.
      std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(len));
      Collected got;
      ArrowIngestResult r = ingest(prefix, 4, &got);
      if (r.ok()) {
        ++accepted;
        // The reported count must match what the sink really received, also for a shortened
        // stream.
        EXPECT_EQ(r.count(), got.ids.size());
      } else {
        // Only two kinds fit a cut: broken framing is an Arrow error, and a stream that stops
        // before its first row is an empty batch. A schema error would mean that cut-off metadata
        // had been taken as complete.
        EXPECT_TRUE(r.error().kind() == Kind::kArrow || r.error().kind() == Kind::kEmptyBatch)
            << len << ": " << r.error().message();
      }
    }
    EXPECT_GE(accepted, 1u);  // at least the whole stream
  }
  // A cut inside the last body is a truncation, not a quiet end.
  std::vector<uint8_t> bytes = fixture("two_batches.arrows");
  bytes.resize(bytes.size() - 8 - 4);  // EOS and 4 bytes of the last body
  Collected got;
  ArrowIngestResult r = ingest(bytes, 4, &got);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("truncated stream"), std::string::npos) << r.error().message();
  EXPECT_EQ(got.batch_rows, (std::vector<uint64_t>{2}));  // the first batch stays taken
}

TEST(ArrowIpcTest, SinkFailureIsAnInsertError) {
  ArrowIngestResult r =
      ingest_arrow_ipc(fixture("one_batch.arrows"), 4, [](const ArrowVectorBatch&) {
        // The sink refuses with its own text, which must come back behind the driver's prefix.
        return IndexResult<uint64_t>(IndexError{"Duplicate ID: 10"});
      });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "HNSW insert error: Duplicate ID: 10");
}

// ------------------------------------------------------------------------
// Hand-built streams (dimension 2), to reach malformed states.

struct Node {
  // Both numbers are signed, so a test can also write negative ones.
  int64_t length, null_count;
};
// The offset counts from the start of the message body, not of the stream.
struct Buf {
  int64_t offset, length;
};

// The fields StreamBuilder::batch() writes into one record-batch message
// (header, row count, field nodes, buffers) and the body that follows it.
struct RecordBatchFields {
  // Versions count from 0, so 4 stands for V5; the 2 used further down is reported as V3.
  int16_t version = 4;
  // Kept as a plain byte, so that a test can set a type the reader does not expect.
  uint8_t header = fb::MessageHeader_RecordBatch;
  int64_t rows = 0;
  std::vector<Node> nodes;
  std::vector<Buf> buffers;
  std::vector<uint8_t> body;
  // Held apart from body.size(), so the header can promise more than follows, such as 40 bytes
  // with 32 present.
  int64_t body_length = 0;
  bool compressed = false;
};

// A well-formed batch of `rows` rows of dimension 2, ids first_id.., floats
// 10 * id + j.
RecordBatchFields good_batch(int64_t rows, uint64_t first_id) {
  RecordBatchFields s;
  s.rows = rows;
  const int64_t id_bytes = rows * 8;
  const int64_t float_bytes = rows * 2 * 4;
  // The float part is rounded up to 8 bytes. Two floats per row already fill 8, so at this width
  // nothing is added: 2 rows give 16 + 16 = 32 bytes.
  s.body.resize(static_cast<size_t>(id_bytes + ((float_bytes + 7) / 8) * 8));
  for (int64_t r = 0; r < rows; ++r) {
    const uint64_t id = first_id + static_cast<uint64_t>(r);
    std::memcpy(&s.body[static_cast<size_t>(r * 8)], &id, 8);
    for (int j = 0; j < 2; ++j) {
      // Each float names its row: id 7 gives 70 and 71, so a shifted or swapped row shows at once.
      const float f = static_cast<float>(10 * id + static_cast<uint64_t>(j));
      std::memcpy(&s.body[static_cast<size_t>(id_bytes + (r * 2 + j) * 4)], &f, 4);
    }
  }
  s.body_length = static_cast<int64_t>(s.body.size());
  // Nodes follow the schema depth first: the id column, the list column, then its items, of which
  // there are two per row.
  s.nodes = {{rows, 0}, {rows, 0}, {rows * 2, 0}};
  // In order: id validity, id values, list validity, item validity, item values. The validity
  // buffers are empty, which is allowed because the null counts are 0. For 2 rows the ids lie at 0
  // to 16 and the floats at 16 to 32.
  s.buffers = {{0, 0}, {0, id_bytes}, {id_bytes, 0}, {id_bytes, 0}, {id_bytes, float_bytes}};
  return s;
}

// The fields StreamBuilder::schema() writes into the schema message: an id
// column and a FixedSizeList vector column.
struct SchemaFields {
  int16_t version = 4;
  int16_t endianness = 0;
  int32_t list_size = 2;
  int item_children = 1;  // children of the FixedSizeList field
  bool dictionary_ids = false;
};

class StreamBuilder {
 public:
  StreamBuilder& schema(const SchemaFields& s = {}) {
    flatbuffers::FlatBufferBuilder fbb;
    // A FlatBuffers table must have its children written before it is begun, so the parts are
    // built from the inside out. An offset of 0 leaves the field out.
    auto id_dict =
        s.dictionary_ids ? fb::CreateDictionaryEncoding(fbb, 0, fb::CreateInt(fbb, 32, true)) : 0;
    // 64 bits and not signed, which is the one id type the reader accepts.
    auto id = fb::CreateField(fbb, fbb.CreateString("id"), true, fb::Type_Int,
                              fb::CreateInt(fbb, 64, false).Union(), id_dict);
    std::vector<flatbuffers::Offset<fb::Field>> items;
    for (int i = 0; i < s.item_children; ++i) {
      // Precision 1 is a 32-bit float; 0 would be a half, as the type test at the end shows.
      items.push_back(fb::CreateField(fbb, fbb.CreateString("item"), true, fb::Type_FloatingPoint,
                                      fb::CreateFloatingPoint(fbb, 1).Union()));
    }
    // With no children this still writes a vector, only an empty one, so the reader has to check
    // the count and not just presence.
    auto vec = fb::CreateField(fbb, fbb.CreateString("vector"), true, fb::Type_FixedSizeList,
                               fb::CreateFixedSizeList(fbb, s.list_size).Union(), 0,
                               fbb.CreateVector(items));
    auto schema = fb::CreateSchema(fbb, s.endianness, fbb.CreateVector(std::vector{id, vec}));
    // A schema has no body, hence the length 0 here and the empty body passed to frame.
    fbb.Finish(fb::CreateMessage(fbb, s.version, fb::MessageHeader_Schema, schema.Union(), 0));
    return frame(fbb, {});
  }

  StreamBuilder& batch(const RecordBatchFields& s) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<fb::FieldNode> nodes;
    for (const Node& n : s.nodes) nodes.emplace_back(n.length, n.null_count);
    std::vector<fb::Buffer> buffers;
    for (const Buf& b : s.buffers) buffers.emplace_back(b.offset, b.length);
    // Codec 1 is ZSTD. Only the header claims compression and the body stays plain, which is
    // enough because the reader must refuse on the header.
    auto rb = fb::CreateRecordBatch(fbb, s.rows, fbb.CreateVectorOfStructs(nodes),
                                    fbb.CreateVectorOfStructs(buffers),
                                    s.compressed ? fb::CreateBodyCompression(fbb, 1, 0) : 0);
    flatbuffers::Offset<void> header = rb.Union();
    // A dictionary batch wraps the record batch in a table of its own. For other header values the
    // record batch table is kept, even if the type names something else.
    if (s.header == fb::MessageHeader_DictionaryBatch) {
      header = fb::CreateDictionaryBatch(fbb, 0, rb).Union();
    }
    // The cast lets through numbers the enum does not use for a batch, as the case with type 4
    // needs.
    fbb.Finish(fb::CreateMessage(fbb, s.version, static_cast<fb::MessageHeader>(s.header), header,
                                 s.body_length));
    return frame(fbb, s.body);
  }

  // Appends bytes with no framing at all, for streams that break before any message can be read.
  StreamBuilder& raw(std::vector<uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }

  // The finished stream, read by the tests directly; calls on the builder only ever append to it.
  std::vector<uint8_t> bytes;

 private:
  StreamBuilder& frame(const flatbuffers::FlatBufferBuilder& fbb,
                       const std::vector<uint8_t>& body) {
    // Metadata is padded to a multiple of 8, so 100 bytes become 104, and the written length
    // includes the padding.
    const uint32_t size = (fbb.GetSize() + 7) / 8 * 8;
    // This marker precedes the length in the current framing; the legacy framing starts with the
    // length itself.
    const uint32_t marker = 0xFFFFFFFFu;
    const size_t at = bytes.size();
    // resize fills with zeros, which supplies the padding behind the shorter flatbuffer.
    bytes.resize(at + 8 + size);
    std::memcpy(&bytes[at], &marker, 4);
    std::memcpy(&bytes[at + 4], &size, 4);
    std::memcpy(&bytes[at + 8], fbb.GetBufferPointer(), fbb.GetSize());
    bytes.insert(bytes.end(), body.begin(), body.end());
    // No end marker is written, so a built stream simply stops after its last message, which the
    // reader accepts.
    return *this;
  }
};

TEST(ArrowIpcTest, HandBuiltStreamRoundTrips) {
  StreamBuilder b;
  // The batch in the middle has no rows and adds nothing: 3 + 0 + 1 gives the count of 4.
  b.schema().batch(good_batch(3, 100)).batch(good_batch(0, 0)).batch(good_batch(1, 7));
  Collected got;
  ArrowIngestResult r = ingest(b.bytes, 2, &got);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.count(), 4u);
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{100, 101, 102, 7}));
  EXPECT_EQ(got.values, (std::vector<float>{1000, 1001, 1010, 1011, 1020, 1021, 70, 71}));
}

TEST(ArrowIpcTest, MalformedStreamsAreCleanErrors) {
  using Build = std::function<void(StreamBuilder&)>;
  // Makes a case from a sound batch of 2 rows with ids 1 and 2 by applying one edit. The lambdas
  // capture by copy because they run later, after the arguments are gone.
  auto batch_with = [](std::function<void(RecordBatchFields&)> edit) -> Build {
    return [edit](StreamBuilder& b) {
      RecordBatchFields s = good_batch(2, 1);
      edit(s);
      b.schema().batch(s);
    };
  };
  struct Case {
    const char* name;
    Build build;
    Kind kind;
    // A part of the message that must occur, so each case has to fail for its own reason and not
    // merely fail.
    const char* needle;
  };
  // The batch edits start from a body of 32 bytes with the floats at 16. A float buffer of 17
  // bytes thus ends at 33, one past the body, and one of 15 lies inside it but is too short for 4
  // floats.
  const Case cases[] = {
      {"three bytes",
       [](StreamBuilder& b) {
         b.raw({0xFF, 0xFF, 0xFF});
       },
       Kind::kArrow, "truncated stream"},
      {"negative metadata length",
       [](StreamBuilder& b) {
         // After the marker the length bytes read, low byte first, as 0xFFFFFFF0, which is -16 as
         // a signed number.
         b.raw({0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF});
       },
       Kind::kArrow, "negative message metadata length"},
      {"metadata past the end",
       [](StreamBuilder& b) {
         // The length says 256 bytes, but only two follow.
         b.raw({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0, 0, 1, 2});
       },
       Kind::kArrow, "truncated stream"},
      {"metadata not a flatbuffer",
       [](StreamBuilder& b) {
         // All 8 promised bytes are present, so the framing holds and it is the flatbuffer check
         // that must refuse them.
         b.raw({0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 3, 4});
       },
       Kind::kArrow, "not a valid Message flatbuffer"},
      {"first message a batch", [](StreamBuilder& b) { b.batch(good_batch(1, 1)); }, Kind::kArrow,
       "first message is not a schema"},
      {"metadata version V3", [](StreamBuilder& b) { b.schema({.version = 2}); }, Kind::kArrow,
       "unsupported metadata version V3"},
      {"big-endian", [](StreamBuilder& b) { b.schema({.endianness = 1}); }, Kind::kArrow,
       "big-endian"},
      {"list without child", [](StreamBuilder& b) { b.schema({.item_children = 0}); }, Kind::kArrow,
       "FixedSizeList field must have exactly one child, got 0"},
      {"list with two children", [](StreamBuilder& b) { b.schema({.item_children = 2}); },
       Kind::kArrow, "FixedSizeList field must have exactly one child, got 2"},
      {"list size 0", [](StreamBuilder& b) { b.schema({.list_size = 0}); }, Kind::kArrow,
       "list size 0"},
      {"dictionary-encoded ids", [](StreamBuilder& b) { b.schema({.dictionary_ids = true}); },
       Kind::kInvalidSchema, "id column must be UInt64, got Dictionary(Int32, UInt64)"},
      {"second schema", [](StreamBuilder& b) { b.schema().schema(); }, Kind::kArrow,
       "second schema message"},
      {"dictionary batch",
       batch_with([](RecordBatchFields& s) { s.header = fb::MessageHeader_DictionaryBatch; }),
       Kind::kArrow, "dictionary batch"},
      {"unknown message type", batch_with([](RecordBatchFields& s) { s.header = 4; }), Kind::kArrow,
       "unexpected message type 4"},
      {"compressed body", batch_with([](RecordBatchFields& s) { s.compressed = true; }),
       Kind::kArrow, "compressed record batch bodies are not supported (codec ZSTD)"},
      {"negative row count", batch_with([](RecordBatchFields& s) { s.rows = -1; }), Kind::kArrow,
       "negative record batch length"},
      {"two field nodes", batch_with([](RecordBatchFields& s) { s.nodes.pop_back(); }),
       Kind::kArrow, "record batch has 2 field nodes, expected 3"},
      {"four buffers", batch_with([](RecordBatchFields& s) { s.buffers.pop_back(); }), Kind::kArrow,
       "record batch has 4 buffers, expected 5"},
      {"id node longer than the batch",
       batch_with([](RecordBatchFields& s) { s.nodes[0].length = 3; }), Kind::kArrow,
       "field node 0 has length 3, the batch has 2 rows"},
      {"list node shorter than the batch",
       batch_with([](RecordBatchFields& s) { s.nodes[1].length = 1; }), Kind::kArrow,
       "field node 1 has length 1"},
      {"negative value count", batch_with([](RecordBatchFields& s) { s.nodes[2].length = -4; }),
       Kind::kArrow, "field node 2 has length -4"},
      {"null count above length",
       batch_with([](RecordBatchFields& s) { s.nodes[0].null_count = 3; }), Kind::kArrow,
       "null count 3"},
      {"nulls without a bitmap",
       batch_with([](RecordBatchFields& s) { s.nodes[1].null_count = 1; }), Kind::kArrow,
       "validity buffer of field node 1"},
      {"negative buffer offset", batch_with([](RecordBatchFields& s) { s.buffers[4].offset = -8; }),
       Kind::kArrow, "buffer 4 (offset -8"},
      {"negative buffer length", batch_with([](RecordBatchFields& s) { s.buffers[1].length = -1; }),
       Kind::kArrow, "buffer 1 (offset 0, length -1)"},
      {"buffer past the body", batch_with([](RecordBatchFields& s) { s.buffers[4].length = 17; }),
       Kind::kArrow, "lies outside the body of 32 bytes"},
      {"buffer end overflows", batch_with([](RecordBatchFields& s) {
         // 8 + INT64_MAX does not fit in a signed 64-bit number, so the bounds check must not
         // depend on that sum.
         s.buffers[4].offset = 8;
         s.buffers[4].length = INT64_MAX;
       }),
       Kind::kArrow, "lies outside the body"},
      {"short id buffer", batch_with([](RecordBatchFields& s) { s.buffers[1].length = 15; }),
       Kind::kArrow, "id buffer has 15 bytes for 2 rows"},
      {"short value buffer", batch_with([](RecordBatchFields& s) { s.buffers[4].length = 15; }),
       Kind::kArrow, "vector value buffer has 15 bytes for 4 floats"},
      {"body past the end", batch_with([](RecordBatchFields& s) { s.body_length = 40; }),
       Kind::kArrow, "truncated stream: message body of 40 bytes, 32 bytes left"},
      {"negative body length", batch_with([](RecordBatchFields& s) { s.body_length = -8; }),
       Kind::kArrow, "negative message body length"},
      {"more floats than rows times width", batch_with([](RecordBatchFields& s) {
         // Five floats need 20 bytes, so the buffer ends at 36 and the body grows to 40 to hold
         // it. With the buffers consistent, what remains wrong is 5 floats where 2 rows of 2 need
         // 4. That is reported as an insert error.
         s.nodes[2].length = 5;
         s.buffers[4].length = 20;
         s.body.resize(40);
         s.body_length = 40;
       }),
       Kind::kHnswInsert, "HNSW insert error: Vector data size mismatch: expected 4 floats, got 5"},
      {"fewer floats than rows times width",
       batch_with([](RecordBatchFields& s) { s.nodes[2].length = 3; }), Kind::kHnswInsert,
       "expected 4 floats, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamBuilder b;
    c.build(b);
    Collected got;
    ArrowIngestResult r = ingest(b.bytes, 2, &got);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << r.error().message();
    // This holds for the insert errors too: the mismatch is found before the sink is called.
    EXPECT_TRUE(got.batch_rows.empty());
  }
}

TEST(ArrowIpcTest, BatchesBeforeAFailureStayTaken) {
  RecordBatchFields bad = good_batch(2, 10);
  // Three floats cannot fill two rows of two, which makes this batch fail after the first has been
  // delivered.
  bad.nodes[2].length = 3;
  StreamBuilder b;
  // The last batch is sound, but its id 20 must not turn up, since reading stops at the failure.
  b.schema().batch(good_batch(2, 1)).batch(bad).batch(good_batch(1, 20));
  Collected got;
  ArrowIngestResult r = ingest(b.bytes, 2, &got);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::kHnswInsert);
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{1, 2}));
}

TEST(ArrowIpcTest, MisalignedFloatBufferIsCopied) {
  // The float buffer starts one byte into its slot: not aligned for float.
  RecordBatchFields s = good_batch(2, 1);
  // The new body is 16 bytes of ids, one filler byte and 16 bytes of floats, 33 in all, then
  // padded to 40.
  std::vector<uint8_t> body(s.body.begin(), s.body.begin() + 16);
  body.push_back(0);
  body.insert(body.end(), s.body.begin() + 16, s.body.end());
  body.resize(40);
  s.body = body;
  s.body_length = 40;
  // Only the float buffer moves, from 16 to 17. An offset that is not a multiple of 4 must be read
  // through a copy and not refused.
  s.buffers[4].offset = 17;
  StreamBuilder b;
  b.schema().batch(s);
  Collected got;
  ArrowIngestResult r = ingest(b.bytes, 2, &got);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Ids 1 and 2 give these values if the bytes were taken from 17 on.
  EXPECT_EQ(got.values, (std::vector<float>{10, 11, 20, 21}));
}

TEST(ArrowIpcTest, TypeRenderings) {
  // No sign is set here, and the type renders as unsigned.
  ArrowType u64{.tag = 2, .bit_width = 64};
  ArrowType f16{.tag = 3, .precision = 0};
  // The list text holds the text of its child, so rendering has to descend into children.
  ArrowType fsl{.tag = 16, .list_size = 8, .children = {f16}};
  ArrowType utf8{.tag = 5};
  // A tag without a known type must still give a readable text with its number, since such names
  // end up in error messages.
  ArrowType odd{.tag = 200};
  EXPECT_EQ(u64.to_string(), "UInt64");
  EXPECT_EQ(fsl.to_string(), "FixedSizeList(8 x Float16)");
  EXPECT_EQ(utf8.to_string(), "Utf8");
  EXPECT_EQ(odd.to_string(), "Unknown(type tag 200)");
}

}  // namespace
}  // namespace lirndb_index

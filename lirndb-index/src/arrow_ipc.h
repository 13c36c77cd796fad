// Reading vectors out of Arrow IPC streams.
//
// The accepted input is the Arrow IPC *stream* format (not the file format)
// whose schema has exactly two fields, taken by position: UInt64 ids, then
// FixedSizeList<Float32> vectors. Names and nullability are not looked at, and
// validity bitmaps are not consulted (a null slot reads as the bytes it holds).
//
// The input is untrusted: every length, offset and count is checked against
// the bytes actually present before it is used, every metadata block passes
// the FlatBuffers Verifier first, and no input makes the reader fault.
//
// Two layers:
//   ArrowIpcStreamReader  framing, metadata and body checks; yields batches;
//   ingest_arrow_ipc      the whole ingestion: schema checks in a fixed order,
//                         the dimension check, then each non-empty batch handed
//                         to a sink (normally the index's contiguous batch
//                         insert) as soon as it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lirndb-index/src/index_result.h"

namespace lirndb_index {

// Why an ingestion failed. message() is the text shown to the host.
class ArrowIpcError {
 public:
  enum class Kind { kArrow, kInvalidSchema, kDimensionMismatch, kEmptyBatch, kHnswInsert };

  // The stream reader refused the bytes; `reader_error` is its own text.
  static ArrowIpcError Arrow(std::string reader_error);
  // The schema is not the id/vector layout; `detail` says how.
  static ArrowIpcError InvalidSchema(std::string detail);
  static ArrowIpcError DimensionMismatch(uint64_t expected, uint64_t got);
  static ArrowIpcError EmptyBatch();
  // Inserting a batch failed, or a batch's value count is not rows * width.
  static ArrowIpcError HnswInsert(std::string detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  uint64_t expected() const { return expected_; }
  uint64_t got() const { return got_; }
  std::string message() const;

 private:
  ArrowIpcError(Kind kind, std::string detail, uint64_t expected, uint64_t got)
      : kind_(kind), detail_(std::move(detail)), expected_(expected), got_(got) {}

  Kind kind_;
  std::string detail_;
  uint64_t expected_;
  uint64_t got_;
};

// A schema field's data type, as far as the checks and error texts need it.
struct ArrowType {
  uint8_t tag =
      0;  // the wire tag of the type union (2 Int, 3 FloatingPoint, 16 FixedSizeList, ...)
  int32_t bit_width = 0;         // Int
  bool is_signed = false;        // Int
  int16_t precision = 0;         // FloatingPoint: 0 half, 1 single, 2 double
  int32_t list_size = 0;         // FixedSizeList
  bool dictionary = false;       // dictionary-encoded; the fields above describe the values
  int32_t index_bit_width = 32;  // dictionary index type
  bool index_signed = true;
  std::vector<ArrowType> children{};  // the item type of list types; empty otherwise

  bool is_uint64() const { return !dictionary && tag == 2 && bit_width == 64 && !is_signed; }
  bool is_float32() const { return !dictionary && tag == 3 && precision == 1; }
  bool is_fixed_size_list() const { return !dictionary && tag == 16; }

  // A short rendering for error texts, e.g. "Int64" or "FixedSizeList(4 x Float32)".
  std::string to_string() const;
};

// The schema checks of the ingestion, in their fixed order: the first failure
// as the detail text of an InvalidSchema error, or nothing when `fields` is
// the id/vector layout.
std::optional<std::string> check_vector_schema(const std::vector<ArrowType>& fields);

// One record batch of an id/vector stream. The pointers stay valid until the
// next call of ArrowIpcStreamReader::next_batch or the reader's destruction,
// and never beyond the life of the stream's bytes.
struct ArrowVectorBatch {
  uint64_t rows = 0;         // the batch's row count
  uint64_t list_size = 0;    // floats per vector
  uint64_t value_count = 0;  // floats in the list's child values; normally rows * list_size
  const uint8_t* id_bytes = nullptr;  // `rows` little-endian u64 ids, any alignment
  const float* values = nullptr;      // `value_count` floats, aligned for float

  uint64_t id(uint64_t row) const {
    uint64_t v;
    std::memcpy(&v, id_bytes + row * sizeof(uint64_t), sizeof v);
    return v;
  }
};

// Walks an Arrow IPC stream held in memory. Not thread-safe; cheap to make.
//
//   ArrowIpcStreamReader r(bytes);
//   if (!r.read_schema(&err)) ...;          // first, exactly once
//   while ((n = r.next_batch(&b, &err)) == ArrowIpcStreamReader::Next::kBatch) ...
class ArrowIpcStreamReader {
 public:
  enum class Next { kBatch, kEnd, kError };

  // `stream` is not copied: it must outlive the reader.
  explicit ArrowIpcStreamReader(std::span<const uint8_t> stream) : in_(stream) {}

  // Reads and decodes the schema message. On failure returns false and sets
  // *error to the reader's text.
  bool read_schema(std::string* error);

  // The decoded schema fields; valid after read_schema succeeded.
  const std::vector<ArrowType>& fields() const { return fields_; }

  // Reads the next record batch into *batch. kEnd at the end-of-stream marker
  // or at the end of the bytes; kError (with *error set) for anything else
  // that is not a well-formed batch of the id/vector layout, including a
  // schema that is not that layout.
  Next next_batch(ArrowVectorBatch* batch, std::string* error);

 private:
  struct Message;
  enum class Frame { kMessage, kEnd, kError };

  Frame read_message(Message* msg, std::string* error);

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool schema_read_ = false;
  bool vector_layout_ = false;
  bool ended_ = false;
  std::vector<ArrowType> fields_;
  std::vector<uint64_t> metadata_;     // the current message's metadata, 8-aligned
  std::vector<float> aligned_values_;  // a copy of a misaligned float buffer
};

// Receives each non-empty batch, whose value_count is rows * list_size and
// whose list_size is the expected dimension, and reports the number of
// vectors it inserted or its error message.
using ArrowBatchSink = std::function<IndexResult<uint64_t>(const ArrowVectorBatch&)>;

// The outcome of ingest_arrow_ipc: a vector count, or the error.
class ArrowIngestResult {
 public:
  ArrowIngestResult(uint64_t count) : count_(count) {}  // NOLINT: implicit by design
  ArrowIngestResult(ArrowIpcError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  uint64_t count() const { return count_; }
  const ArrowIpcError& error() const { return *error_; }

 private:
  uint64_t count_ = 0;
  std::optional<ArrowIpcError> error_;
};

// Reads the whole stream and hands its batches to `sink` in stream order.
// Nothing reaches the sink before the schema and `dimension` checks passed.
// A failure ends the call at once; batches the sink took before it stay
// taken. A stream that yields no vectors at all is an EmptyBatch error.
ArrowIngestResult ingest_arrow_ipc(std::span<const uint8_t> stream, uint64_t dimension,
                                   const ArrowBatchSink& sink);

}  // namespace lirndb_index

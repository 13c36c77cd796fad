/*
 * Parses an Arrow IPC stream held in memory, made of one id column and one column of fixed-size
 * float lists, and feeds its batches to a callback. ingest_arrow_ipc drives the reader:
 * read_schema comes first and fills fields_, then next_batch is called until it reports an end or
 * an error. Both take their messages from read_message, which advances pos_ through the input and
 * keeps the current message's metadata in metadata_. Lengths and offsets found in the stream are
 * compared with the bytes at hand before pointers are formed from them. ended_ stops further
 * reading after the end or a bad message.
 */
#include "lirndb-index/src/arrow_ipc.h"

#include <fmt/format.h>

#include <bit>
#include <limits>

#include "arrow_ipc_generated.h"

namespace lirndb_index {

static_assert(std::endian::native == std::endian::little,
              "the stream's body bytes are read in place as little-endian values");

namespace fb = arrow_fb;

namespace {

// Wire values of the format.
constexpr uint32_t kContinuation = 0xFFFFFFFFu;
// The stored version is one less than its name, so 3 means V4; the error text in read_message adds
// the one back.
constexpr int16_t kVersionV4 = 3;
constexpr int16_t kVersionV5 = 4;
constexpr int16_t kBigEndian = 1;
constexpr uint8_t kTagInt = 2;
constexpr uint8_t kTagFloatingPoint = 3;
constexpr uint8_t kTagList = 12;
constexpr uint8_t kTagFixedSizeList = 16;
constexpr uint8_t kTagLargeList = 21;
constexpr uint8_t kTagListView = 25;
constexpr uint8_t kTagLargeListView = 26;
constexpr uint8_t kHeaderSchema = 1;
constexpr uint8_t kHeaderDictionaryBatch = 2;
constexpr uint8_t kHeaderRecordBatch = 3;

// The Verifier of this FlatBuffers release refuses buffers of 2^31 - 1 bytes
// or more; real metadata is a few hundred bytes.
constexpr int32_t kMaxMetadataBytes = 1 << 30;
// Nesting of list types inside a field's type that we decode for messages.
constexpr int kMaxTypeDepth = 16;

// The id/vector layout: one node per array in depth-first order (ids, the
// list, its child values) and five buffers (id validity, id values, list
// validity, child validity, child values).
constexpr size_t kNodes = 3;
constexpr size_t kBuffers = 5;

// The tag is the index into the table, so the order of the names matters: tag 16 has to land on
// FixedSizeList. Tags of 27 and above give nullptr, which to_string turns into an "Unknown" text.
const char* type_name(uint8_t tag) {
  static constexpr const char* kNames[] = {
      "None",          "Null",      "Int",           "FloatingPoint",
      "Binary",        "Utf8",      "Boolean",       "Decimal",
      "Date",          "Time",      "Timestamp",     "Interval",
      "List",          "Struct",    "Union",         "FixedSizeBinary",
      "FixedSizeList", "Map",       "Duration",      "LargeBinary",
      "LargeUtf8",     "LargeList", "RunEndEncoded", "BinaryView",
      "Utf8View",      "ListView",  "LargeListView"};
  return tag < std::size(kNames) ? kNames[tag] : nullptr;
}

// Map is not counted as a list here, so decode_type leaves its children undecoded and to_string
// prints the bare name.
bool is_list_tag(uint8_t tag) {
  return tag == kTagList || tag == kTagFixedSizeList || tag == kTagLargeList ||
         tag == kTagListView || tag == kTagLargeListView;
}

std::string int_name(int32_t bits, bool is_signed) {
  return fmt::format("{}Int{}", is_signed ? "" : "U", bits);
}

// Decodes the type of `field` into *out, recursing into the item of list
// types. Structural faults of the metadata are reader errors.
bool decode_type(const fb::Field* field, int depth, ArrowType* out, std::string* error) {
  // The top-level field has depth 0, so depths 0 to 16 pass and an item at depth 17 is refused.
  // This bounds the recursion whatever the stream nests.
  if (depth > kMaxTypeDepth) {
    *error = fmt::format("field types nested deeper than {} levels", kMaxTypeDepth);
    return false;
  }
  // The raw tag is kept even when it is unknown, so that a schema with such a field still decodes
  // and the layout check can name the type it found.
  out->tag = static_cast<uint8_t>(field->type_type());
  // For a dictionary-encoded field the type table describes the decoded values, while the index
  // type is kept apart. Without an index type in the metadata, the index members keep their
  // initial values.
  if (const fb::DictionaryEncoding* dict = field->dictionary()) {
    out->dictionary = true;
    if (const fb::Int* index = dict->index_type()) {
      out->index_bit_width = index->bit_width();
      out->index_signed = index->is_signed();
    }
  }
  switch (out->tag) {
    case kTagInt: {
      const fb::Int* t = field->type_as_Int();
      // The union's tag and its table are separate fields, so a buffer can say Int and still lack
      // the table. The two cases below guard against the same thing.
      if (t == nullptr) {
        *error = "Int field without its type table";
        return false;
      }
      out->bit_width = t->bit_width();
      out->is_signed = t->is_signed();
      if (out->bit_width != 8 && out->bit_width != 16 && out->bit_width != 32 &&
          out->bit_width != 64) {
        *error = fmt::format("Int field with bit width {}", out->bit_width);
        return false;
      }
      break;
    }
    case kTagFloatingPoint: {
      const fb::FloatingPoint* t = field->type_as_FloatingPoint();
      if (t == nullptr) {
        *error = "FloatingPoint field without its type table";
        return false;
      }
      out->precision = t->precision();
      // Only 0, 1 and 2 may pass, because to_string prints whatever is neither 0 nor 1 as Float64.
      if (out->precision < 0 || out->precision > 2) {
        *error = fmt::format("FloatingPoint field with precision {}", out->precision);
        return false;
      }
      break;
    }
    case kTagFixedSizeList: {
      const fb::FixedSizeList* t = field->type_as_FixedSizeList();
      if (t == nullptr) {
        *error = "FixedSizeList field without its type table";
        return false;
      }
      out->list_size = t->list_size();
      // Later code casts the list size to uint64_t, where -1 would become 2^64 - 1. Requiring a
      // positive size here keeps those casts exact.
      if (out->list_size <= 0) {
        *error = fmt::format("FixedSizeList field with list size {}", out->list_size);
        return false;
      }
      break;
    }
    default:
      break;
  }

  const auto* children = field->children();
  const size_t child_count = children == nullptr ? 0 : children->size();
  if (is_list_tag(out->tag)) {
    if (child_count != 1) {
      *error = fmt::format("{} field must have exactly one child, got {}", type_name(out->tag),
                           child_count);
      return false;
    }
    // The vector gets its final size before the recursive call, so the pointer to its element
    // stays valid while the item is decoded.
    out->children.resize(1);
    return decode_type(children->Get(0), depth + 1, &out->children[0], error);
  }
  // A child would bring field nodes and buffers of its own, and the fixed counts that next_batch
  // expects would no longer match the columns. Other non-list types are not checked here;
  // check_vector_schema turns them away.
  if ((out->tag == kTagInt || out->tag == kTagFloatingPoint) && child_count != 0) {
    *error =
        fmt::format("{} field must have no children, got {}", type_name(out->tag), child_count);
    return false;
  }
  return true;
}

// The members must keep the order and width of the wire struct, because read_struct copies the 16
// bytes straight over them.
struct NodeInfo {
  int64_t length;
  int64_t null_count;
};

// Laid out like the wire struct as well: the offset counts from the start of the message body, not
// of the stream.
struct BufferInfo {
  int64_t offset;
  int64_t length;
};

// Struct vectors are read byte-wise: the Verifier does not check their
// elements' alignment.
template <class T, class Vec>
T read_struct(const Vec* vec, size_t i) {
  // Both wire structs are two 64-bit integers, so element 2 starts at byte 32. The index is not
  // checked here; callers compare the vector's size with kNodes or kBuffers first.
  static_assert(sizeof(T) == 16);
  T v;
  std::memcpy(&v, vec->Data() + i * sizeof(T), sizeof(T));
  return v;
}

// Used only for the error text, as next_batch refuses compressed bodies with either codec.
const char* codec_name(int8_t codec) {
  switch (codec) {
    case 0:
      return "LZ4_FRAME";
    case 1:
      return "ZSTD";
    default:
      return "unknown";
  }
}

}  // namespace

// ---------------------------------------------------------------- errors

ArrowIpcError ArrowIpcError::Arrow(std::string reader_error) {
  return ArrowIpcError(Kind::kArrow, std::move(reader_error), 0, 0);
}
ArrowIpcError ArrowIpcError::InvalidSchema(std::string detail) {
  return ArrowIpcError(Kind::kInvalidSchema, std::move(detail), 0, 0);
}
ArrowIpcError ArrowIpcError::DimensionMismatch(uint64_t expected, uint64_t got) {
  return ArrowIpcError(Kind::kDimensionMismatch, {}, expected, got);
}
ArrowIpcError ArrowIpcError::EmptyBatch() {
  return ArrowIpcError(Kind::kEmptyBatch, {}, 0, 0);
}
// Covers more than failures of the sink: ingest_arrow_ipc also uses this kind when a batch's float
// count does not fit its rows.
ArrowIpcError ArrowIpcError::HnswInsert(std::string detail) {
  return ArrowIpcError(Kind::kHnswInsert, std::move(detail), 0, 0);
}

std::string ArrowIpcError::message() const {
  switch (kind_) {
    case Kind::kArrow:
      return fmt::format("Arrow error: {}", detail_);
    case Kind::kInvalidSchema:
      return fmt::format(
          "Invalid schema: expected 'id' (UInt64) and 'vector' (FixedSizeList<Float32>), got: {}",
          detail_);
    case Kind::kDimensionMismatch:
      return fmt::format("Dimension mismatch: index expects {}, got {}", expected_, got_);
    case Kind::kEmptyBatch:
      return "Empty batch: no vectors to insert";
    case Kind::kHnswInsert:
      return fmt::format("HNSW insert error: {}", detail_);
  }
  return "Arrow error: unknown";
}

// ---------------------------------------------------------------- types

std::string ArrowType::to_string() const {
  // The text is built from the inside out: a list of 128 floats gives "FixedSizeList(128 x
  // Float32)".
  std::string s;
  switch (tag) {
    case kTagInt:
      s = int_name(bit_width, is_signed);
      break;
    case kTagFloatingPoint:
      s = precision == 0 ? "Float16" : precision == 1 ? "Float32" : "Float64";
      break;
    case kTagFixedSizeList:
      s = fmt::format("FixedSizeList({} x {})", list_size,
                      children.empty() ? "?" : children[0].to_string());
      break;
    default:
      if (const char* name = type_name(tag)) {
        s = name;
        if (is_list_tag(tag) && !children.empty()) {
          s += fmt::format("({})", children[0].to_string());
        }
      } else {
        s = fmt::format("Unknown(type tag {})", tag);
      }
  }
  // The wrapper goes on last, around the finished value type: Utf8 values with signed 32-bit
  // indices give "Dictionary(Int32, Utf8)".
  if (dictionary) {
    return fmt::format("Dictionary({}, {})", int_name(index_bit_width, index_signed), s);
  }
  return s;
}

// Returns the reason for a mismatch, or nothing when the layout fits. Columns are matched by
// position, since only types are passed in and no names. The count is tested first so that both
// indexes below exist.
std::optional<std::string> check_vector_schema(const std::vector<ArrowType>& fields) {
  if (fields.size() != 2) {
    return fmt::format("expected 2 columns (id, vector), got {}", fields.size());
  }
  if (!fields[0].is_uint64()) {
    return fmt::format("id column must be UInt64, got {}", fields[0].to_string());
  }
  if (!fields[1].is_fixed_size_list()) {
    return fmt::format("vector column must be FixedSizeList<Float32>, got {}",
                       fields[1].to_string());
  }
  // decode_type gave every FixedSizeList exactly one child.
  const ArrowType& item = fields[1].children[0];
  if (!item.is_float32()) {
    return fmt::format("vector inner type must be Float32, got {}", item.to_string());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- reader

// One framed message: its verified metadata (in `metadata_`) and its body.
struct ArrowIpcStreamReader::Message {
  // Points into metadata_, which the next read_message overwrites, so it must not be kept across
  // calls. The body points into in_ instead.
  const fb::Message* meta = nullptr;
  const uint8_t* body = nullptr;
  uint64_t body_length = 0;
};

// Consumes one frame: an optional marker, a 4-byte length, the metadata and the body. pos_ moves
// only once the whole frame has been accepted or an end marker was found; on an error it stays at
// the start of the frame. A frame with the marker, 200 bytes of metadata and a 64-byte body
// advances it by 272.
ArrowIpcStreamReader::Frame ArrowIpcStreamReader::read_message(Message* msg, std::string* error) {
  const size_t left = in_.size() - pos_;
  if (left == 0) return Frame::kEnd;  // the end of the bytes at a message boundary
  if (left < 4) {
    *error = fmt::format("truncated stream: {} bytes where a message length was expected", left);
    return Frame::kError;
  }
  uint32_t word;
  std::memcpy(&word, in_.data() + pos_, 4);
  size_t prefix = 4;
  // Legacy streams start directly with the length. The two forms cannot be confused, because the
  // marker read as a signed length would be -1, which is no valid size.
  if (word == kContinuation) {
    if (left < 8) {
      *error = "truncated stream: continuation marker without a message length";
      return Frame::kError;
    }
    std::memcpy(&word, in_.data() + pos_ + 4, 4);
    prefix = 8;
  }
  // As a signed number, a length of 2^31 or more turns negative and is caught below.
  const int32_t meta_size = static_cast<int32_t>(word);
  if (meta_size == 0) {  // end-of-stream marker
    pos_ += prefix;
    return Frame::kEnd;
  }
  if (meta_size < 0) {
    *error = fmt::format("negative message metadata length {}", meta_size);
    return Frame::kError;
  }
  if (meta_size > kMaxMetadataBytes) {
    *error = fmt::format("message metadata length {} exceeds the limit of {} bytes", meta_size,
                         kMaxMetadataBytes);
    return Frame::kError;
  }
  // The subtraction cannot wrap, since the input was already found to hold the whole prefix.
  if (static_cast<size_t>(meta_size) > left - prefix) {
    *error = fmt::format("truncated stream: message metadata of {} bytes, {} bytes left", meta_size,
                         left - prefix);
    return Frame::kError;
  }

  // Legacy framing leaves the flatbuffer at 4 mod 8; the Verifier checks
  // alignment relative to the buffer, so work on an 8-aligned copy.
  metadata_.assign((static_cast<size_t>(meta_size) + 7) / 8, 0);
  std::memcpy(metadata_.data(), in_.data() + pos_ + prefix, static_cast<size_t>(meta_size));
  const auto* meta_bytes = reinterpret_cast<const uint8_t*>(metadata_.data());
  // The verifier gets the exact metadata size, not the copy's size, which is rounded up to whole
  // 8-byte words: 13 bytes occupy two words. It has to pass before GetMessage, because the
  // generated accessors follow offsets without checking them.
  flatbuffers::Verifier verifier(meta_bytes, static_cast<size_t>(meta_size));
  if (!fb::VerifyMessageBuffer(verifier)) {
    *error = "message metadata is not a valid Message flatbuffer";
    return Frame::kError;
  }
  const fb::Message* meta = fb::GetMessage(meta_bytes);
  if (meta->version() != kVersionV4 && meta->version() != kVersionV5) {
    *error = fmt::format("unsupported metadata version V{} (V4 and V5 are read)",
                         static_cast<int>(meta->version()) + 1);
    return Frame::kError;
  }
  const int64_t body_length = meta->body_length();
  const size_t after_meta = left - prefix - static_cast<size_t>(meta_size);
  if (body_length < 0) {
    *error = fmt::format("negative message body length {}", body_length);
    return Frame::kError;
  }
  // after_meta is what remains behind the prefix and the metadata. A body that fits in it keeps
  // the casts and sums below within the size of the input, so pos_ never passes the end.
  if (static_cast<uint64_t>(body_length) > after_meta) {
    *error = fmt::format("truncated stream: message body of {} bytes, {} bytes left", body_length,
                         after_meta);
    return Frame::kError;
  }
  msg->meta = meta;
  msg->body = in_.data() + pos_ + prefix + static_cast<size_t>(meta_size);
  msg->body_length = static_cast<uint64_t>(body_length);
  pos_ += prefix + static_cast<size_t>(meta_size) + static_cast<size_t>(body_length);
  return Frame::kMessage;
}

// Works once per reader: the flag is set before anything is parsed, so a second call is refused
// even if the first one failed.
bool ArrowIpcStreamReader::read_schema(std::string* error) {
  if (schema_read_) {
    *error = "the schema was already read";
    return false;
  }
  schema_read_ = true;
  ended_ = true;  // until the schema is accepted, no batch is read
  // Checked first to give a clear message. Read as a frame, the letters "ARRO" would be a length
  // of 1330795073, and the caller would only hear that the metadata is too large.
  static constexpr uint8_t kFileMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
  if (in_.size() >= sizeof kFileMagic && std::memcmp(in_.data(), kFileMagic, 6) == 0) {
    *error = "input is in the Arrow IPC file format (ARROW1 magic), not the stream format";
    return false;
  }
  Message msg;
  switch (read_message(&msg, error)) {
    case Frame::kError:
      return false;
    case Frame::kEnd:
      *error = "stream ends before its schema message";
      return false;
    case Frame::kMessage:
      break;
  }
  // Null both when the message is of another type and when the schema table itself is absent.
  const fb::Schema* schema = msg.meta->header_as_Schema();
  if (schema == nullptr) {
    *error = fmt::format("first message is not a schema (message type {})",
                         static_cast<int>(msg.meta->header_type()));
    return false;
  }
  // Body values are used without swapping bytes, which is also why the build insists on a
  // little-endian host.
  if (schema->endianness() == kBigEndian) {
    *error = "big-endian streams are not supported";
    return false;
  }
  fields_.clear();
  if (const auto* fields = schema->fields()) {
    // Sized once before the loop, so the element pointers handed to decode_type stay valid.
    fields_.resize(fields->size());
    for (size_t i = 0; i < fields->size(); ++i) {
      if (!decode_type(fields->Get(static_cast<flatbuffers::uoffset_t>(i)), 0, &fields_[i],
                       error)) {
        fields_.clear();
        return false;
      }
    }
  }
  // A schema of another shape is not an error here. The call still succeeds so that the caller can
  // look at fields() and report the mismatch in its own terms; only next_batch refuses to go on.
  vector_layout_ = !check_vector_schema(fields_).has_value();
  ended_ = false;
  return true;
}

ArrowIpcStreamReader::Next ArrowIpcStreamReader::next_batch(ArrowVectorBatch* batch,
                                                            std::string* error) {
  if (!schema_read_) {
    *error = "the schema has not been read";
    return Next::kError;
  }
  // This is also the answer after a failed read_schema, which leaves ended_ set.
  if (ended_) return Next::kEnd;
  // The code below relies on this check when it reads the list size from fields_[1] and when it
  // assumes three nodes and five buffers.
  if (!vector_layout_) {
    *error = "the schema is not the id/vector layout";
    return Next::kError;
  }
  Message msg;
  switch (read_message(&msg, error)) {
    case Frame::kError:
      ended_ = true;
      return Next::kError;
    case Frame::kEnd:
      ended_ = true;
      return Next::kEnd;
    case Frame::kMessage:
      break;
  }
  // Any failure below ends the stream: a later call reports its end.
  ended_ = true;
  const uint8_t header = static_cast<uint8_t>(msg.meta->header_type());
  if (header == kHeaderDictionaryBatch) {
    *error = "dictionary batch in a stream without dictionary-encoded fields";
    return Next::kError;
  }
  if (header == kHeaderSchema) {
    *error = "second schema message in the stream";
    return Next::kError;
  }
  const fb::RecordBatch* rb = msg.meta->header_as_RecordBatch();
  if (header != kHeaderRecordBatch || rb == nullptr) {
    *error = header == kHeaderRecordBatch
                 ? "record batch message without its header table"
                 : fmt::format("unexpected message type {} (expected a record batch)", header);
    return Next::kError;
  }
  // The buffer sizes below are compared with row counts as plain data, which compressed bytes
  // would not match.
  if (const fb::BodyCompression* c = rb->compression()) {
    *error = fmt::format("compressed record batch bodies are not supported (codec {})",
                         codec_name(c->codec()));
    return Next::kError;
  }
  if (rb->variadic_buffer_counts() != nullptr && rb->variadic_buffer_counts()->size() != 0) {
    *error = "record batch has variadic buffer counts, which this schema does not use";
    return Next::kError;
  }
  const int64_t rows = rb->length();
  if (rows < 0) {
    *error = fmt::format("negative record batch length {}", rows);
    return Next::kError;
  }
  const auto* nodes_fb = rb->nodes();
  const size_t node_count = nodes_fb == nullptr ? 0 : nodes_fb->size();
  // The arrays nodes and bufs have fixed sizes, so these two count checks must come before the
  // loops that read the vectors.
  if (node_count != kNodes) {
    *error = fmt::format("record batch has {} field nodes, expected {}", node_count, kNodes);
    return Next::kError;
  }
  const auto* buffers_fb = rb->buffers();
  const size_t buffer_count = buffers_fb == nullptr ? 0 : buffers_fb->size();
  if (buffer_count != kBuffers) {
    *error = fmt::format("record batch has {} buffers, expected {}", buffer_count, kBuffers);
    return Next::kError;
  }

  NodeInfo nodes[kNodes];
  for (size_t i = 0; i < kNodes; ++i) {
    nodes[i] = read_struct<NodeInfo>(nodes_fb, i);
    if (nodes[i].length < 0 || nodes[i].null_count < 0 || nodes[i].null_count > nodes[i].length) {
      *error = fmt::format("field node {} has length {} and null count {}", i, nodes[i].length,
                           nodes[i].null_count);
      return Next::kError;
    }
  }
  // Only the id and list nodes have one slot per row. The third node counts single floats, and
  // ingest_arrow_ipc compares it with rows times list size.
  for (size_t i = 0; i < 2; ++i) {
    if (nodes[i].length != rows) {
      *error = fmt::format("field node {} has length {}, the batch has {} rows", i, nodes[i].length,
                           rows);
      return Next::kError;
    }
  }

  BufferInfo bufs[kBuffers];
  for (size_t i = 0; i < kBuffers; ++i) {
    bufs[i] = read_struct<BufferInfo>(buffers_fb, i);
    const BufferInfo& b = bufs[i];
    // The offset is tested first and then subtracted, so nothing can overflow as a sum of offset
    // and length could. With a body of 64 bytes, offset 40 leaves 24, and a length of 32 is
    // refused.
    if (b.offset < 0 || b.length < 0 || static_cast<uint64_t>(b.offset) > msg.body_length ||
        static_cast<uint64_t>(b.length) > msg.body_length - static_cast<uint64_t>(b.offset)) {
      *error = fmt::format("buffer {} (offset {}, length {}) lies outside the body of {} bytes", i,
                           b.offset, b.length, msg.body_length);
      return Next::kError;
    }
  }
  // Validity bitmaps are never read, but a present one must cover its node.
  static constexpr size_t kValidityBuffer[kNodes] = {0, 2, 3};
  for (size_t i = 0; i < kNodes; ++i) {
    const uint64_t len = static_cast<uint64_t>(bufs[kValidityBuffer[i]].length);
    const uint64_t need = (static_cast<uint64_t>(nodes[i].length) + 7) / 8;
    // An empty bitmap stands for no nulls, so it is refused when the node claims some. Otherwise
    // one bit per slot is needed, rounded up to bytes: 10 slots need 2 bytes.
    if (len == 0 ? nodes[i].null_count != 0 : len < need) {
      *error = fmt::format("validity buffer of field node {} has {} bytes for {} slots ({} null)",
                           i, len, nodes[i].length, nodes[i].null_count);
      return Next::kError;
    }
  }
  const uint64_t n = static_cast<uint64_t>(rows);
  const uint64_t m = static_cast<uint64_t>(nodes[2].length);
  // Dividing the byte length avoids the overflow that multiplying the row count could cause. A
  // buffer of 20 bytes holds 2 whole ids, so 3 rows are refused.
  if (static_cast<uint64_t>(bufs[1].length) / sizeof(uint64_t) < n) {
    *error = fmt::format("id buffer has {} bytes for {} rows", bufs[1].length, n);
    return Next::kError;
  }
  if (static_cast<uint64_t>(bufs[4].length) / sizeof(float) < m) {
    *error = fmt::format("vector value buffer has {} bytes for {} floats", bufs[4].length, m);
    return Next::kError;
  }

  const uint8_t* values = msg.body + bufs[4].offset;
  const float* floats;
  // Nothing above guarantees that the values start at a multiple of 4. Aligned ones are used in
  // place; others are copied into aligned_values_, which later batches reuse, so the pointer must
  // not be kept past the next call.
  if (reinterpret_cast<uintptr_t>(values) % alignof(float) == 0) {
    floats = reinterpret_cast<const float*>(values);
  } else {
    // m * 4 bytes lie inside the input, so this allocation is bounded by it.
    aligned_values_.resize(m);
    // With no values, data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (m != 0) std::memcpy(aligned_values_.data(), values, m * sizeof(float));
    floats = aligned_values_.data();
  }

  batch->rows = n;
  batch->list_size = static_cast<uint64_t>(fields_[1].list_size);
  batch->value_count = m;
  // Ids are handed over as raw bytes because their alignment was not checked; a sink has to copy
  // each one out rather than read it through a uint64_t pointer.
  batch->id_bytes = msg.body + bufs[1].offset;
  batch->values = floats;
  // Only a batch that passed all the checks reopens the stream for the next call.
  ended_ = false;
  return Next::kBatch;
}

// ---------------------------------------------------------------- ingestion

ArrowIngestResult ingest_arrow_ipc(std::span<const uint8_t> stream, uint64_t dimension,
                                   const ArrowBatchSink& sink) {
  ArrowIpcStreamReader reader(stream);
  std::string error;
  if (!reader.read_schema(&error)) return ArrowIpcError::Arrow(std::move(error));
  if (auto bad = check_vector_schema(reader.fields())) {
    return ArrowIpcError::InvalidSchema(std::move(*bad));
  }
  const uint64_t list_size = static_cast<uint64_t>(reader.fields()[1].list_size);
  // Settled before the first batch is read, so the sink never sees vectors of another dimension.
  if (list_size != dimension) return ArrowIpcError::DimensionMismatch(dimension, list_size);

  uint64_t total = 0;
  ArrowVectorBatch batch;
  // An error in a later batch returns at once, and batches already given to the sink are not
  // undone here.
  for (;;) {
    switch (reader.next_batch(&batch, &error)) {
      case ArrowIpcStreamReader::Next::kError:
        return ArrowIpcError::Arrow(std::move(error));
      case ArrowIpcStreamReader::Next::kEnd:
        // total adds up what the sink reported, not the rows read. A stream without batches, or
        // with only empty ones, therefore ends as EmptyBatch instead of a result of 0.
        if (total == 0) return ArrowIpcError::EmptyBatch();
        return total;
      case ArrowIpcStreamReader::Next::kBatch:
        break;
    }
    // Empty batches never reach the sink, and their float count is not compared with anything.
    if (batch.rows == 0) continue;
    uint64_t expected;
    if (__builtin_mul_overflow(batch.rows, list_size, &expected)) {
      return ArrowIpcError::Arrow(
          fmt::format("{} rows of {} floats overflow a 64-bit count", batch.rows, list_size));
    }
    // The reader only proved that the buffer holds value_count floats. This ties that number to
    // the rows: 3 rows of 4 floats need exactly 12, so a sink can index by row and list size.
    if (batch.value_count != expected) {
      return ArrowIpcError::HnswInsert(fmt::format(
          "Vector data size mismatch: expected {} floats, got {}", expected, batch.value_count));
    }
    IndexResult<uint64_t> inserted = sink(batch);
    if (!inserted.ok()) return ArrowIpcError::HnswInsert(inserted.error());
    total += *inserted;
  }
}

}  // namespace lirndb_index

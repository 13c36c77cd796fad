// The index snapshot record: one whole HNSW index as fixed-width
// little-endian fields, format version 1 (what the snapshot file's gzip
// member holds, see snapshot.h).
//
// Record: u32 format_version | config | list<node> | optional<u128> entry
//         | u64 max_layer | u64 dimension | u64 secs, u32 nanos (saved_at)
//   config: u64 M | u64 M0 | f32 level_multiplier | u64 ef_construction
//           | u64 ef_search | u32 metric | optional<u32 precision>
//           | 7 flag bytes | u64 pq_segments | u64 pq_bits | u64 pq_train_threshold
//   node:   u128 id | list<f32> vector | list<list<u128>> neighbours (layer 0
//           first) | u64 level
// A list is a u64 count then its elements; an optional is a tag byte (0/1)
// then the value; flags are 0 or 1. No magic, no padding, no own checksum.
//
// This file knows only the record: its one encoder reads nodes through a
// cursor and its one decoder hands fields to a visitor, so the index side
// (index_snapshot.h) and the whole record in memory (IndexSnapshot) meet the
// bytes in one place each way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirndb-tools/src/byte_source.h"

namespace lirndb_tools {

using u128 = unsigned __int128;

inline constexpr uint32_t kSnapshotFormatVersion = 1;
// The entry-point word keeps a node's top layer in 7 bits.
inline constexpr uint64_t kSnapshotMaxLevel = 127;

struct SnapshotRngConfig {
  bool flag_1 = true, flag_2 = true, flag_3 = true, normalize_cosine = true;
  bool flag_5 = false, flag_6 = false, enable_pq = false;
  uint64_t pq_segments = 8, pq_bits = 8, pq_train_threshold = 50000;
  friend bool operator==(const SnapshotRngConfig&, const SnapshotRngConfig&) = default;
};

struct SnapshotConfig {
  uint64_t max_connections = 16;
  uint64_t max_connections_layer0 = 32;
  float level_multiplier = 0;
  uint64_t ef_construction = 200;
  uint64_t ef_search = 50;
  uint32_t metric = 0;                // 0 Cosine, 1 Euclidean, 2 DotProduct
  std::optional<uint32_t> precision;  // 0 F32, 1 F16, 2 BF16; absent = F32
  SnapshotRngConfig rng_config;
  friend bool operator==(const SnapshotConfig&, const SnapshotConfig&) = default;
};

struct SnapshotNode {
  u128 id = 0;
  std::vector<float> vector;
  std::vector<std::vector<u128>> neighbors;  // one list per layer, layer 0 first
  uint64_t level = 0;
  friend bool operator==(const SnapshotNode&, const SnapshotNode&) = default;
};

struct IndexSnapshot {
  uint32_t format_version = kSnapshotFormatVersion;
  SnapshotConfig config;
  std::vector<SnapshotNode> nodes;
  std::optional<u128> entry_point;
  uint64_t max_layer = 0;
  uint64_t dimension = 0;
  uint64_t saved_secs = 0;
  uint32_t saved_nanos = 0;
  friend bool operator==(const IndexSnapshot&, const IndexSnapshot&) = default;
};

// Takes record bytes; false (with *err set) stops the encoding.
using RecordSink = std::function<bool(std::string_view, std::string*)>;

// Every field of a record but its nodes and saved_at.
struct RecordFrame {
  uint32_t format_version = kSnapshotFormatVersion;
  SnapshotConfig config;
  std::optional<u128> entry_point;
  uint64_t max_layer = 0;
  uint64_t dimension = 0;
};

// A walk over the nodes the encoder writes, in record order. Views stay
// valid until the next call on the same cursor.
class RecordNodeCursor {
 public:
  virtual ~RecordNodeCursor() = default;
  virtual void seek(size_t i) = 0;
  virtual u128 id() const = 0;
  virtual std::span<const float> vector() = 0;
  virtual uint64_t lists() const = 0;  // neighbour lists, layer 0 first
  virtual std::span<const u128> list(uint64_t layer) = 0;
  virtual uint64_t level() const = 0;
};

// The nodes of a record. Cursors may walk them on many threads at once.
class RecordNodes {
 public:
  virtual ~RecordNodes() = default;
  virtual size_t size() const = 0;
  virtual std::unique_ptr<RecordNodeCursor> cursor() const = 0;
};

// The record encoder: writes `frame` around `nodes`, with saved_at as given,
// into `sink`. Stretches of nodes are encoded on the process-wide pool a
// round at a time and handed to `sink` in record order, so the record is
// never held whole. False (with *err set) when the sink refused the bytes;
// std::bad_alloc passes through.
bool encode_record(const RecordFrame& frame, const RecordNodes& nodes, uint64_t saved_secs,
                   uint32_t saved_nanos, const RecordSink& sink, std::string* err);

// Receives a record's fields from decode_record in file order, as they are
// read. A vector or a list arrives through the room the visitor gives: the
// decoder asks for room for at most `left` more elements, fills what it is
// given and asks again until none is left. A false or an empty room stops
// the decoding.
class RecordVisitor {
 public:
  virtual ~RecordVisitor() = default;
  virtual bool head(uint32_t format_version, const SnapshotConfig& config, uint64_t nodes) = 0;
  virtual bool begin_node(u128 id, uint64_t values) = 0;
  virtual std::span<float> vector_room(uint64_t left) = 0;
  virtual bool begin_lists(uint64_t lists) = 0;
  virtual bool begin_list(uint64_t layer, uint64_t ids) = 0;
  virtual std::span<u128> list_room(uint64_t left) = 0;
  virtual bool end_list() = 0;
  virtual bool end_node(uint64_t level) = 0;
  // saved_at with the nanoseconds carried into the seconds.
  virtual bool tail(const std::optional<u128>& entry_point, uint64_t max_layer, uint64_t dimension,
                    uint64_t saved_secs, uint32_t saved_nanos) = 0;
};

// The record decoder: reads one record from `src` into `v`, and nothing
// after it. False when the data does not decode (*err is the decoder's
// text, e.g. "failed to fill whole buffer" after "io error: ") or when the
// visitor stopped (*err is left empty). std::bad_alloc passes through.
bool decode_record(ByteSource& src, RecordVisitor& v, std::string* err);

// The whole record of `src`, through decode_record; errors are the
// decoder's texts, "Allocation error: memory allocation failed" when memory
// runs out.
std::variant<IndexSnapshot, std::string> read_record(ByteSource& src);

// read_record from the front of `bytes` (trailing bytes ignored).
std::variant<IndexSnapshot, std::string> decode_snapshot_record(std::string_view bytes);

// Structural checks a saved index always passes; nullopt when sound.
std::optional<std::string> validate_snapshot(const IndexSnapshot& s);

}  // namespace lirndb_tools

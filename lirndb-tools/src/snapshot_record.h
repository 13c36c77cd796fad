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
// This file knows only the record; moving an index into and out of it is the
// job of the code that owns the index.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Appends record fields to a byte string.
class RecordWriter {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void u128v(u128 v) {
    le(static_cast<uint64_t>(v), 8);
    le(static_cast<uint64_t>(v >> 64), 8);
  }
  void f32(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    u32(bits);
  }
  void flag(bool b) { u8(b ? 1 : 0); }
  // Elements copied as they lie in memory: little-endian on this host, and
  // a u128 is its low then its high 8 bytes, as the record wants.
  template <class T>
  void array(const std::vector<T>& v) {
    static_assert(std::endian::native == std::endian::little);
    out_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }
  // n bytes as they lie in memory (arrays of little-endian elements).
  void append(const void* data, size_t n) { out_.append(static_cast<const char*>(data), n); }
  void zeros(size_t n) { out_.append(n, '\0'); }
  size_t size() const { return out_.size(); }
  void reserve(size_t n) { out_.reserve(n); }
  std::string take() { return std::exchange(out_, std::string()); }

 private:
  // The low n bytes of v, least significant first (the host's own order).
  void le(uint64_t v, int n) {
    static_assert(std::endian::native == std::endian::little);
    out_.append(reinterpret_cast<const char*>(&v), static_cast<size_t>(n));
  }
  std::string out_;
};

// Reads record fields from a source; a failed read leaves its text in err.
class RecordReader {
 public:
  explicit RecordReader(ByteSource& s) : s_(s) {}
  bool u8(uint8_t* v) { return s_.read(v, 1, &err); }
  bool bytes(void* dst, size_t n) { return s_.read(dst, n, &err); }
  bool u32(uint32_t* v) { return le(v, 4); }
  bool u64(uint64_t* v) { return le(v, 8); }
  bool u128v(u128* v);
  bool f32(float* f);
  bool flag(bool* b);
  bool tag(bool* present);
  bool variant(uint32_t* v);
  bool fail(std::string e) {
    err = std::move(e);
    return false;
  }
  std::string err;

 private:
  template <class T>
  bool le(T* v, int n) {
    uint8_t b[8];
    if (!s_.read(b, static_cast<size_t>(n), &err)) return false;
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x |= static_cast<uint64_t>(b[i]) << (8 * i);
    *v = static_cast<T>(x);
    return true;
  }
  ByteSource& s_;
};

// The configuration fields, in record order.
void encode_config(RecordWriter& w, const SnapshotConfig& c);
bool decode_config(RecordReader& r, SnapshotConfig* c);

// Takes record bytes; false (with *err set) stops the encoding.
using RecordSink = std::function<bool(std::string_view, std::string*)>;

// Encodes the record field by field, handing the bytes to `sink` whenever
// about 1 MiB has gathered, and once more at the end.
// saved_at is written as given (secs, nanos), not as s holds it.
bool encode_record(const IndexSnapshot& s, uint64_t saved_secs, uint32_t saved_nanos,
                   const RecordSink& sink, std::string* err);

// Decodes one record from `src`; errors are the decoder's texts.
std::variant<IndexSnapshot, std::string> decode_record(ByteSource& src);

// The record bytes (what the gzip member holds).
std::string encode_snapshot_record(const IndexSnapshot& s);

// Decodes one record from the front of `bytes` (trailing bytes ignored).
// Errors are the decoder's texts, e.g. "io error: failed to fill whole buffer".
std::variant<IndexSnapshot, std::string> decode_snapshot_record(std::string_view bytes);

// Structural checks a saved index always passes; nullopt when sound.
std::optional<std::string> validate_snapshot(const IndexSnapshot& s);

}  // namespace lirndb_tools

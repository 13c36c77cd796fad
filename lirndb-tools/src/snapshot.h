// The index snapshot file: one whole HNSW index as a gzip member (RFC 1952)
// around a fixed-width little-endian record, format version 1. The loader
// also accepts the record stored without gzip.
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

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// The record bytes (what the gzip member holds).
std::string encode_snapshot_record(const IndexSnapshot& s);

// Decodes one record from the front of `bytes` (trailing bytes ignored).
// Errors are the decoder's texts, e.g. "io error: failed to fill whole buffer".
std::variant<IndexSnapshot, std::string> decode_snapshot_record(std::string_view bytes);

// The gzip member the saver writes: header 1F 8B 08 00 00000000 00 FF,
// deflate at level 6, CRC-32 and length trailer.
std::string gzip_member(std::string_view record);

// Stamps saved_at with the system clock, writes the snapshot under a
// temporary name, fsyncs it and renames it over `path`, so a failed save
// never destroys an earlier file. An existing `path` that is not a regular
// file is refused ("Failed to create file: not a regular file"). Errors:
// "Failed to create file: {}" or "Serialization failed: {}".
std::optional<std::string> write_snapshot_file(const std::filesystem::path& path,
                                               const IndexSnapshot& s);

// Reads a snapshot (a regular file only, opened without waiting for a FIFO's
// writer): first as gzip (CRC and length verified), then, if that
// fails for any reason, as a plain record; then checks the version and the
// structure (vector lengths, one list per layer, levels, entry point). The
// error is "Failed to load index: {}" around the gzip attempt's message when
// the file begins with the gzip magic, else around the plain attempt's.
std::variant<IndexSnapshot, std::string> read_snapshot_file(const std::filesystem::path& path);

// Structural checks a saved index always passes; nullopt when sound.
std::optional<std::string> validate_snapshot(const IndexSnapshot& s);

}  // namespace lirndb_tools

// The stored records of vector collections: document ids, record keys, the
// vector record, the metadata record and the configuration record, and the
// bounded JSON reader every collection call parses with.
//
// Record layouts:
//   {ns}/_collections/{name}               {"dimension":D,"metric":M}
//   {ns}/collections/{name}/vectors_bin/{id} u32le n, then n f32le
//   {ns}/collections/{name}/meta/{id}        {"id":"<doc id>","metadata":<json>}
// where {id} is the document's 128-bit id as 32 lowercase hex digits.
//
// Thread-safety: pure functions, except resolve_collection_config which runs
// a read transaction of its own on a Database (which guards itself).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lirndb-index/src/internal_id.h"
#include "lirndb-index/src/simd_distance.h"
#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/ffi/json_text.h"

namespace lirndb_storage::ffi {

using Json = nlohmann::ordered_json;
using DocId = lirndb_index::VectorId;
using lirndb_index::DistanceMetric;

// Metadata may nest this many arrays and objects deep; deeper text counts as
// unparsable, so no reader or writer recurses past a fixed bound.
inline constexpr int kMaxMetadataDepth = kMaxJsonDepth;
// A metadata record wraps the metadata in one object.
inline constexpr int kMaxRecordDepth = kMaxMetadataDepth + 1;

// The first 16 bytes of the BLAKE3 digest of the id's bytes, little-endian
// (digest byte 0 is the least significant).
DocId hash_id_to_u128(std::string_view id);

// 32 lowercase hex digits, most significant first; and back (nullopt unless
// exactly that shape).
std::string doc_id_hex(DocId id);
std::optional<DocId> parse_doc_id_hex(std::string_view hex);

std::string metadata_key(std::string_view ns, std::string_view name, DocId id);
std::string vector_bin_key(std::string_view ns, std::string_view name, DocId id);

// u32le low 32 bits of `dimension`, then the floats' bit patterns as given.
std::string serialize_vector_binary(const float* vector, uint64_t dimension);
// Copies the floats of a vector record into out (room for `dimension`);
// false, out untouched, for a record of another dimension or length.
bool decode_vector_binary(std::string_view record, uint64_t dimension, float* out);

// The metric byte as a collection reads it: 1 Euclidean, 2 DotProduct,
// anything else Cosine.
DistanceMetric metric_from_byte(uint8_t metric);

std::string config_record(uint64_t dimension, uint8_t metric);

struct CollectionConfig {
  uint64_t dimension = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
};

// Reads a configuration record's text: `dimension` must be a non-negative
// integer literal that fits 64 bits, `metric` 1 or 2 (integer literals) or
// anything else for Cosine.
std::optional<CollectionConfig> parse_config_record(std::string_view text);

// The collection's configuration, read in a read transaction of its own.
// Never fails: a failed begin or read, a missing record or a bad one all
// give nullopt.
std::optional<CollectionConfig> resolve_collection_config(Database& db, std::string_view ns,
                                                          std::string_view name);

// `text` parsed as one JSON value, or nullopt when it does not parse or
// nests arrays and objects deeper than max_depth.
std::optional<Json> parse_json_bounded(std::string_view text, int max_depth);

// A document's metadata from the caller's text: the parsed value when the
// text is present, valid UTF-8 and parses within kMaxMetadataDepth; the
// empty object otherwise.
Json metadata_from_text(const char* text);

// The compact metadata record text.
std::string metadata_record(std::string_view id, const Json& metadata);

// Compact JSON text of a parsed value.
std::string compact(const Json& value);

}  // namespace lirndb_storage::ffi

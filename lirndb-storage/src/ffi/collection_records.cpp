/*
 * Turns document ids, vectors, metadata and configuration into the keys and bytes that collections
 * store, and reads them back, refusing records of the wrong shape. A caller's id is hashed to a
 * DocId whose hex form ends both the vector key and the metadata key, which ties a document's two
 * records together. Stored JSON is read through parse_json_bounded. Only resolve_collection_config
 * touches a database.
 */
#include "lirndb-storage/src/ffi/collection_records.h"

#include <cstring>

#include "lirndb-core/blake3_digest.h"
#include "lirndb-core/utf8.h"
#include "lirndb-storage/src/ffi/export_frame.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"
#include "lirndb-storage/src/ffi/json_text.h"
#include "lirndb-storage/src/ffi/keyspace.h"
#include "lirndb-storage/src/ffi/le_bytes.h"

namespace lirndb_storage::ffi {

DocId hash_id_to_u128(std::string_view id) {
  const lirndb_core::Blake3Digest d = lirndb_core::blake3_digest(id);
  DocId v = 0;
  // Going from byte 15 down leaves byte 0 lowest: bytes 01 02 followed by zeros give 0x0201.
  // Stored keys depend on this order, so changing it would make existing documents unreachable by
  // id.
  for (int i = 15; i >= 0; --i) v = (v << 8) | d[static_cast<size_t>(i)];
  return v;
}

std::string doc_id_hex(DocId id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(keyspace::kDocIdHexDigits, '0');
  // Fills from the right: 0x2f writes f, then 2, and the rest stay 0. The fixed width makes text
  // order equal numeric order.
  for (size_t i = keyspace::kDocIdHexDigits; i-- > 0;) {
    out[i] = kDigits[static_cast<unsigned>(id & 0xF)];
    id >>= 4;
  }
  return out;
}

std::optional<DocId> parse_doc_id_hex(std::string_view hex) {
  if (!keyspace::is_doc_id_remainder(hex)) return std::nullopt;
  DocId v = 0;
  // Relies on the shape check above, since other characters would yield wrong digits. For example,
  // 2 then f gives 2 * 16 + 15 = 47.
  for (char c : hex) v = (v << 4) | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

std::string metadata_key(std::string_view ns, std::string_view name, DocId id) {
  return keyspace::collection_meta_prefix(ns, name) + doc_id_hex(id);
}

std::string vector_bin_key(std::string_view ns, std::string_view name, DocId id) {
  return keyspace::collection_vectors_bin_prefix(ns, name) + doc_id_hex(id);
}

std::string serialize_vector_binary(const float* vector, uint64_t dimension) {
  std::string out;
  out.resize(4 + 4 * dimension);
  store_u32le(out.data(), static_cast<uint32_t>(dimension));
  // Dimension 0 gives a 4-byte record and skips the copy, so vector may then be null.
  if (dimension != 0) std::memcpy(out.data() + 4, vector, 4 * dimension);
  return out;
}

bool decode_vector_binary(std::string_view record, uint64_t dimension, float* out) {
  // Testing for 4 bytes first keeps the subtraction from wrapping, and dividing avoids overflow in
  // 4 * dimension. Dimension 3 needs 16 bytes; 18 bytes also divide to 3 but leave a remainder of
  // 2 and are refused.
  if (record.size() < 4 || (record.size() - 4) / 4 != dimension || (record.size() - 4) % 4 != 0) {
    return false;
  }
  if (load_u32le(reinterpret_cast<const uint8_t*>(record.data())) !=
      static_cast<uint32_t>(dimension)) {
    return false;
  }
  if (dimension != 0) std::memcpy(out, record.data() + 4, 4 * dimension);
  return true;
}

DistanceMetric metric_from_byte(uint8_t metric) {
  if (metric == 1) return DistanceMetric::Euclidean;
  if (metric == 2) return DistanceMetric::DotProduct;
  return DistanceMetric::Cosine;
}

// Stores the metric byte unchanged: 7 is written as 7 and later read as Cosine.
std::string config_record(uint64_t dimension, uint8_t metric) {
  return keyspace::join("{\"dimension\":", std::to_string(dimension),
                        ",\"metric\":", std::to_string(static_cast<unsigned>(metric)), "}");
}

std::optional<CollectionConfig> parse_config_record(std::string_view text) {
  std::optional<Json> j = parse_json_bounded(text, kMaxRecordDepth);
  if (!j || !j->is_object()) return std::nullopt;
  auto dim = j->find("dimension");
  // Integer literals parse as unsigned; a fraction, an exponent or a value
  // past 64 bits parses as a float and is refused.
  if (dim == j->end() || !dim->is_number_unsigned()) return std::nullopt;
  CollectionConfig c;
  c.dimension = dim->get<uint64_t>();
  auto metric = j->find("metric");
  if (metric != j->end() && metric->is_number_unsigned()) {
    const uint64_t m = metric->get<uint64_t>();
    // The test comes before the narrowing, as 257 would otherwise become 1 and read as Euclidean.
    if (m == 1 || m == 2) c.metric = metric_from_byte(static_cast<uint8_t>(m));
  }
  return c;
}

std::optional<CollectionConfig> resolve_collection_config(Database& db, std::string_view ns,
                                                          std::string_view name) {
  auto record =
      run_read(db, [&](ImplicitTxn& txn) -> lirndb_core::Result<std::optional<std::string>> {
        auto v = txn.get(keyspace::collection_config_key(ns, name));
        // A failed read becomes an empty value, so it ends in the same nullopt as a missing
        // record.
        if (!v.ok()) return std::optional<std::string>();
        return std::move(*v);
      });
  if (!record.ok() || !record->has_value()) return std::nullopt;
  return parse_config_record(**record);
}

std::optional<Json> parse_json_bounded(std::string_view text, int max_depth) {
  // Depth is checked on the raw text, before the parser builds any nested value.
  if (json_nests_deeper_than(text, max_depth)) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Json metadata_from_text(const char* text) {
  std::optional<std::string_view> t = read_text(text);
  if (!t) return Json::object();
  std::optional<Json> j = parse_json_bounded(*t, kMaxMetadataDepth);
  // Any value that parses is kept, even a number or an array; only absent or unparsable text
  // becomes the empty object.
  return j ? std::move(*j) : Json::object();
}

std::string compact(const Json& value) {
  // The replace handler substitutes invalid UTF-8 where dump would otherwise throw.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string metadata_record(std::string_view id, const Json& metadata) {
  Json record = Json::object();
  // Json keeps insertion order, so id is written ahead of metadata.
  record["id"] = std::string(id);
  record["metadata"] = metadata;
  return compact(record);
}

}  // namespace lirndb_storage::ffi

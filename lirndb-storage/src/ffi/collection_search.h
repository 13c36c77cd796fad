// Reading vector collections: similarity search (plain, and with a score
// floor and a metadata filter), metadata fetch by 128-bit id, and the
// term-count keyword search over the host's JSON documents.
//
// Similarity searches ask the collection's index (collection_registry.h)
// for at most k hits, k clamped to the index's size, and turn distances into
// scores: cosine 1 - d, Euclidean and dot product -d (binary32). Each hit's
// metadata record is read in a short read transaction of its own.
//
// Thread-safety: any thread; the index is searched on a shared reference,
// concurrently with inserts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/ffi/collection_records.h"

namespace lirndb_storage::ffi {

struct SimilarityHit {
  DocId id = 0;
  float score = 0;
};

// A hit with its texts: the record's id text ("" when the record is missing
// or bad) and its metadata as compact JSON ("{}" then).
struct TextHit {
  std::string id;
  float score = 0;
  std::string metadata_json;
};

float score_of(DistanceMetric metric, float distance);

// What a similarity search found. `configured` is false (and hits empty)
// when the collection has no configuration record.
struct SimilarityResult {
  bool configured = false;
  std::vector<SimilarityHit> hits;
};

// The index hits of a query of `query.size()` floats, which may be the host's
// buffer as given, aligned for float or not (it is copied when it is not, and
// read only once its length is the configured one). nullopt on failure: a
// dimension other than the configured one, or an index error.
std::optional<SimilarityResult> similarity_search(const std::shared_ptr<Database>& db,
                                                  std::string_view ns, std::string_view name,
                                                  std::span<const float> query, uint64_t k);

// similarity_search with each hit's texts (none for a collection without a
// configuration record). nullopt also when a per-hit read transaction
// cannot begin.
std::optional<std::vector<TextHit>> search_with_texts(const std::shared_ptr<Database>& db,
                                                      std::string_view ns, std::string_view name,
                                                      std::span<const float> query, uint64_t k);

// similarity_search keeping the hits scoring at least min_score (when
// min_score > 0; a NaN score passes) whose metadata passes the filter (when
// filter is an object; a hit without a parsable record then fails).
std::optional<SimilarityResult> search_filtered(const std::shared_ptr<Database>& db,
                                                std::string_view ns, std::string_view name,
                                                std::span<const float> query, uint64_t k,
                                                float min_score, const std::optional<Json>& filter);

// The JSON array of the ids' metadata records, {"id":"","metadata":{}} for
// a missing or unparsable one. nullopt when a read cannot begin.
std::optional<std::string> fetch_metadata_json(Database& db, std::string_view ns,
                                               std::string_view name, std::span<const DocId> ids);

// The query's terms: lower-cased (Unicode, root locale), split at runs of
// White_Space, empty pieces dropped.
std::vector<std::string> keyword_terms(std::string_view query);

// Unicode lower case, root locale.
std::string lower_case(std::string_view text);

// Non-overlapping occurrences of term in text, left to right (term not empty).
uint64_t count_occurrences(std::string_view text, std::string_view term);

// The k best keyword documents scoring above 0, best first, equal scores in
// scan order. nullopt when the scan fails.
std::optional<std::vector<TextHit>> keyword_search(Database& db, std::string_view ns,
                                                   std::string_view name, std::string_view query,
                                                   uint64_t k);

}  // namespace lirndb_storage::ffi

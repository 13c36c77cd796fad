// lirndb_ exports of vector collections.
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lirndb-storage/src/ffi/collection_search.h"
#include "lirndb-storage/src/ffi/collections.h"
#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/search_results.h"
#include "lirndb.h"

// C entry points that create, list, count, fill, search and delete vector collections, plus the
// calls that release what the searches return. The exports that take a database run their body
// inside guarded with a failure value, turn the C strings into views, refuse a bad handle, name or
// required pointer, and then pass the work to the ffi functions. Hits come back in two shapes:
// SearchResult rows filled by write_results, and parallel arrays from the soa search. Each shape
// has its own release calls at the end. The asserts fix the row layout, so moving or resizing a
// field stops the build.
static_assert(sizeof(SearchResult) == 24 && alignof(SearchResult) == 8);
static_assert(offsetof(SearchResult, id) == 0 && offsetof(SearchResult, score) == 8 &&
              offsetof(SearchResult, metadata_json) == 16);

using lirndb_storage::ffi::TextHit;
using lirndb_storage::ffi::write_results;

namespace lirndb_storage::ffi {

// Collects the rows in a local vector and touches out only once every string has been made, so an
// exception thrown in the first loop leaves the caller's buffer as it was. The caller must give
// room for hits.size() rows; entries after the last hit keep their old contents.
int32_t write_results(const std::vector<TextHit>& hits, SearchResult* out) {
  std::vector<SearchResult> results(hits.size());
  ReturnedOutputs texts;
  for (size_t i = 0; i < hits.size(); ++i) {
    results[i].id = texts.text(hits[i].id, nullptr);
    results[i].score = hits[i].score;
    results[i].metadata_json = texts.text(hits[i].metadata_json, nullptr);
  }
  // Comes after the last string is made and before any pointer is published. The loop below only
  // assigns fields, so out cannot end up half filled.
  texts.hand_over();
  for (size_t i = 0; i < results.size(); ++i) {
    out[i].id = results[i].id;
    out[i].score = results[i].score;
    out[i].metadata_json = results[i].metadata_json;
  }
  return count_result(hits.size());
}

}  // namespace lirndb_storage::ffi

namespace {

// Frees the strings inside the rows, not the array itself, which stays with the caller. The row
// pointers are left as they are, so a set of rows may be released once only, and count must cover
// only rows that were filled.
void release_results(SearchResult* results, size_t count) {
  if (results == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    if (results[i].id != nullptr) std::free(results[i].id);
    if (results[i].metadata_json != nullptr) std::free(results[i].metadata_json);
  }
}

// The namespace argument of every collection call: UTF-8 and not under a
// reserved prefix; nullopt refuses the call.
std::optional<std::string_view> read_namespace(const char* ns) {
  auto n = read_text(ns);
  // The test of n has to come first, because the prefix check dereferences it.
  if (!n || !lirndb_storage::ffi::collection_namespace_is_valid(*n)) return std::nullopt;
  return n;
}

}  // namespace

extern "C" {

// Gives 0 on success and -1 otherwise. The dimension and metric are handed on as they came,
// without a range check at this level.
LIRNDB_EXPORT int32_t lirndb_collection_create(DatabaseHandle* db, const char* ns, const char* name,
                                               uint64_t dimension, uint8_t metric) {
  return guarded<int32_t>(-1, [&] {
    auto n = read_namespace(ns);
    auto c = read_text(name);
    // The handle is tested before db->db is read, and both texts before they are dereferenced
    // below. The other exports keep the same order, so a new argument check belongs in this
    // condition, ahead of the call.
    if (db_of(db) == nullptr || !n || !c) return -1;
    return lirndb_storage::ffi::collection_create(db->db, *n, *c, dimension, metric) ? 0 : -1;
  });
}

// The length pointer is required here: a null out_len refuses the call before the list is read. On
// a refusal or an empty optional this function returns null without passing out_len on, so the
// caller should look at the length only after a non-null result.
LIRNDB_EXPORT char* lirndb_collection_list(DatabaseHandle* db, const char* ns, size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    auto n = read_namespace(ns);
    if (db_of(db) == nullptr || !n || out_len == nullptr) return nullptr;
    auto text = lirndb_storage::ffi::collection_list(*db->db, *n);
    if (!text) return nullptr;
    return return_text(*text, out_len);
  });
}

LIRNDB_EXPORT int64_t lirndb_collection_count(DatabaseHandle* db, const char* ns,
                                              const char* name) {
  return guarded<int64_t>(-1, [&]() -> int64_t {
    auto n = read_namespace(ns);
    auto c = read_text(name);
    if (db_of(db) == nullptr || !n || !c) return -1;
    // A refused argument and a count that could not be given both become -1, so the caller can
    // tell failure from a real count but not one failure from the other.
    return lirndb_storage::ffi::collection_count(*db->db, *n, *c).value_or(-1);
  });
}

LIRNDB_EXPORT int32_t lirndb_collection_delete(DatabaseHandle* db, const char* ns,
                                               const char* name) {
  return guarded<int32_t>(-1, [&] {
    auto n = read_namespace(ns);
    auto c = read_text(name);
    if (db_of(db) == nullptr || !n || !c) return -1;
    return lirndb_storage::ffi::collection_delete(*db->db, *n, *c) ? 0 : -1;
  });
}

// The id must be readable text, while metadata_json takes no part in the refusal test and is
// passed on even when null. The vector pointer must be non-null whatever the dimension is.
LIRNDB_EXPORT int32_t lirndb_collection_insert(DatabaseHandle* db, const char* ns, const char* name,
                                               const char* id, const float* vector,
                                               uint64_t dimension, const char* metadata_json) {
  return guarded<int32_t>(-1, [&] {
    auto n = read_namespace(ns);
    auto c = read_text(name);
    auto i = read_text(id);
    if (db_of(db) == nullptr || vector == nullptr || !n || !c || !i) return -1;
    return lirndb_storage::ffi::collection_insert(db->db, *n, *c, *i, vector, dimension,
                                                  metadata_json)
               ? 0
               : -1;
  });
}

// Only the outer ids and vectors pointers are tested here, and they must be non-null even when
// count is 0; single ids are left to collection_insert_batch. A null metadata array does not
// refuse the call. The result is passed through unchanged instead of being folded into 0 or -1.
LIRNDB_EXPORT int32_t lirndb_collection_insert_batch(DatabaseHandle* db, const char* ns,
                                                     const char* name, const char* const* ids,
                                                     const float* vectors, uint64_t dimension,
                                                     const char* const* metadata, size_t count) {
  return guarded<int32_t>(-1, [&] {
    auto n = read_namespace(ns);
    auto c = read_text(name);
    if (db_of(db) == nullptr || ids == nullptr || vectors == nullptr || !n || !c) return -1;
    return lirndb_storage::ffi::collection_insert_batch(db->db, *n, *c, ids, vectors, dimension,
                                                        metadata, count);
  });
}

LIRNDB_EXPORT int32_t lirndb_collection_search(DatabaseHandle* db, const char* ns, const char* name,
                                               const float* query, uint64_t dimension, uint64_t k,
                                               SearchResult* out) {
  return guarded<int32_t>(-1, [&] {
    auto n = read_namespace(ns);
    auto c = read_text(name);
    if (db_of(db) == nullptr || query == nullptr || out == nullptr || !n || !c) return -1;
    // The span trusts the caller's dimension, so query must point to at least that many floats.
    auto hits = lirndb_storage::ffi::search_with_texts(db->db, *n, *c,
                                                       std::span<const float>(query, dimension), k);
    // No value means the search failed. An engaged but empty list is a success and goes on to
    // write_results, which then writes no row.
    if (!hits) return -1;
    return write_results(*hits, out);
  });
}

// Returns the hits as three arrays in which entry i of each belongs to the same hit. The out
// parameters are assigned only at the end, so every earlier return leaves them untouched. A return
// of 0 can mean an unconfigured collection, with nothing assigned, or a search without hits, with
// out_count set to 0; callers should therefore initialise them first.
LIRNDB_EXPORT int32_t lirndb_collection_search_soa(DatabaseHandle* db, const char* ns,
                                                   const char* name, const float* query,
                                                   uint64_t dimension, uint64_t k, float min_score,
                                                   const char* filter_json, uint64_t** out_ids_hi,
                                                   uint64_t** out_ids_lo, float** out_scores,
                                                   size_t* out_count) {
  return guarded<int32_t>(-1, [&] {
    auto n = read_namespace(ns);
    auto c = read_text(name);
    if (db_of(db) == nullptr || query == nullptr || out_ids_hi == nullptr ||
        out_ids_lo == nullptr || out_scores == nullptr || out_count == nullptr || !n || !c) {
      return -1;
    }
    // Stays empty both when no text is read and when the text does not parse within the depth
    // limit; the search is called in either case.
    std::optional<lirndb_storage::ffi::Json> filter;
    if (auto f = read_text(filter_json)) {
      filter = lirndb_storage::ffi::parse_json_bounded(*f, lirndb_storage::ffi::kMaxRecordDepth);
    }
    auto found = lirndb_storage::ffi::search_filtered(
        db->db, *n, *c, std::span<const float>(query, dimension), k, min_score, filter);
    if (!found) return -1;
    if (!found->configured) return 0;
    std::vector<uint64_t> hi, lo;
    std::vector<float> scores;
    hi.reserve(found->hits.size());
    lo.reserve(found->hits.size());
    scores.reserve(found->hits.size());
    for (const auto& h : found->hits) {
      // The two halves of the 128-bit id go to separate arrays, in the form that
      // lirndb_collection_fetch_metadata_json takes back and joins with make_vector_id.
      hi.push_back(lirndb_index::vector_id_high(h.id));
      lo.push_back(lirndb_index::vector_id_low(h.id));
      scores.push_back(h.score);
    }
    ReturnedOutputs arrays;
    uint64_t* a = arrays.array<uint64_t>(hi);
    uint64_t* b = arrays.array<uint64_t>(lo);
    float* sc = arrays.array<float>(scores);
    // All three copies exist by now. An exception while making the second or third would leave
    // before any out parameter is assigned, so the caller never sees a partial set.
    arrays.hand_over();
    *out_ids_hi = a;
    *out_ids_lo = b;
    *out_scores = sc;
    *out_count = found->hits.size();
    return count_result(found->hits.size());
  });
}

// Entry j of ids_hi and ids_lo together name one document, so both arrays need count entries and
// must be non-null even for a count of 0. No length is reported for the returned text.
LIRNDB_EXPORT char* lirndb_collection_fetch_metadata_json(DatabaseHandle* db, const char* ns,
                                                          const char* name, const uint64_t* ids_hi,
                                                          const uint64_t* ids_lo, size_t count) {
  return guarded<char*>(nullptr, [&]() -> char* {
    auto n = read_namespace(ns);
    auto c = read_text(name);
    if (db_of(db) == nullptr || ids_hi == nullptr || ids_lo == nullptr || !n || !c) return nullptr;
    std::vector<lirndb_storage::ffi::DocId> ids(count);
    for (size_t j = 0; j < count; ++j) ids[j] = lirndb_index::make_vector_id(ids_hi[j], ids_lo[j]);
    auto text = lirndb_storage::ffi::fetch_metadata_json(*db->db, *n, *c, ids);
    if (!text) return nullptr;
    return return_text(*text, nullptr);
  });
}

LIRNDB_EXPORT int32_t lirndb_collection_keyword_search(DatabaseHandle* db, const char* ns,
                                                       const char* name, const char* query,
                                                       uint64_t k, SearchResult* out) {
  return guarded<int32_t>(-1, [&] {
    auto n = read_namespace(ns);
    auto c = read_text(name);
    auto q = read_text(query);
    if (db_of(db) == nullptr || out == nullptr || !n || !c || !q) return -1;
    auto hits = lirndb_storage::ffi::keyword_search(*db->db, *n, *c, *q, k);
    if (!hits) return -1;
    // Rows have the same form as those of the vector search and are released by the same call.
    return write_results(*hits, out);
  });
}

// The count is the number of rows the search wrote, not the k that was asked for: later rows may
// hold stray pointers.
LIRNDB_EXPORT void lirndb_search_result_free(SearchResult* results, size_t count) {
  guarded_void([&] { release_results(results, count); });
}

// Meant for the hi and lo arrays, one call each, with the out_count of the search as len. Beyond
// the test for zero the length is not used.
LIRNDB_EXPORT void lirndb_collection_free_u64(uint64_t* ptr, size_t len) {
  // Length 0 is the placeholder of an empty array, which owns nothing.
  if (ptr == nullptr || len == 0) return;
  std::free(ptr);
}

// The scores array follows the same rule: with len 0 the pointer never reaches free.
LIRNDB_EXPORT void lirndb_collection_free_f32(float* ptr, size_t len) {
  if (ptr == nullptr || len == 0) return;
  std::free(ptr);
}

}  // extern "C"

/*
 * Answers queries over a vector collection in two independent ways: through the in-memory HNSW
 * index, or by scanning stored JSON documents and counting query terms. The index path starts in
 * similarity_search, which checks the configuration, obtains the registry entry and turns
 * distances into scores; search_with_texts and search_filtered build on its hits and then look up
 * metadata records one at a time. Because those look-ups come after the index search and in
 * separate transactions, a record may have changed or gone since its hit was found. The keyword
 * path reads everything in one scan, then scores and sorts without a transaction open.
 */
#include "lirndb-storage/src/ffi/collection_search.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "lirndb-storage/src/ffi/collection_registry.h"
#include "lirndb-storage/src/ffi/export_frame.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"
#include "lirndb-storage/src/ffi/keyspace.h"
#include "lirndb-storage/src/ffi/metadata_filter.h"
#include "lirndb-storage/src/ffi/term_counter.h"

namespace lirndb_storage::ffi {

namespace {

// A document's metadata record, read in a transaction of its own. The outer
// nullopt: the transaction could not begin. The inner: no readable record
// (a failed read counts as absent).
std::optional<std::optional<std::string>> read_record(Database& db, std::string_view ns,
                                                      std::string_view name, DocId id) {
  // A failed get is turned into a successful empty result, so an error from run_read stays
  // reserved for the transaction itself and the two levels of optional can be told apart.
  auto r = run_read(db, [&](ImplicitTxn& txn) -> lirndb_core::Result<std::optional<std::string>> {
    auto v = txn.get(metadata_key(ns, name, id));
    if (!v.ok()) return std::optional<std::string>();
    return std::move(*v);
  });
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

// Nullopt both for an absent record and for text that does not parse within kMaxRecordDepth;
// callers treat the two alike.
std::optional<Json> parse_record(const std::optional<std::string>& record) {
  if (!record) return std::nullopt;
  return parse_json_bounded(*record, kMaxRecordDepth);
}

// The member `key` of an object, or null.
const Json* member_of(const Json& v, const char* key) {
  // The pointer returned points into v, so v must outlive its use.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Builds a hit whatever state the record is in: the score is kept, and the id and metadata fall
// back separately. A record with a numeric id but good metadata gives id "" together with that
// metadata.
TextHit hit_texts(const std::optional<Json>& record, float score) {
  TextHit hit;
  hit.score = score;
  hit.metadata_json = "{}";
  if (!record) return hit;
  if (const Json* id = member_of(*record, "id"); id != nullptr && id->is_string()) {
    hit.id = id->get<std::string>();
  }
  if (const Json* meta = member_of(*record, "metadata"); meta != nullptr) {
    hit.metadata_json = compact(*meta);
  }
  return hit;
}

}  // namespace

float score_of(DistanceMetric metric, float distance) {
  return metric == DistanceMetric::Cosine ? 1.0f - distance : -distance;
}

std::optional<SimilarityResult> similarity_search(const std::shared_ptr<Database>& db,
                                                  std::string_view ns, std::string_view name,
                                                  std::span<const float> query, uint64_t k) {
  SimilarityResult out;
  std::optional<CollectionConfig> cfg = resolve_collection_config(*db, ns, name);
  // A collection without a configuration is an empty success, not a failure; callers tell it from
  // an empty match by `configured`.
  if (!cfg) return out;
  out.configured = true;
  if (cfg->dimension != query.size()) return std::nullopt;
  std::shared_ptr<CollectionIndex> entry =
      ensure_collection_index(db, ns, name, query.size(), cfg->metric);
  const lirndb_index::HnswIndex& index = *entry->index;
  // The entry keeps the dimension it was made with, while a later create may rewrite the record
  // with another. The query can therefore agree with the record and still not fit the index.
  if (index.dimension() != query.size()) return std::nullopt;
  // With 3 vectors stored, a k of 10 becomes 3. An empty index or a k of 0 ends here, configured
  // but with no hits.
  k = std::min<uint64_t>(k, index.len());
  if (k == 0) return out;
  // Read only once its length is known to be the collection's.
  const FloatInput q(query.data(), query.size());
  auto hits = index.search(q.span(), k);
  if (!hits.ok()) return std::nullopt;
  // The index may return fewer hits than asked for, so the loop is bounded by what came back.
  const size_t n = std::min<size_t>(k, hits->size());
  out.hits.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.hits.push_back({(*hits)[i].id, score_of(cfg->metric, (*hits)[i].distance)});
  }
  return out;
}

std::optional<std::vector<TextHit>> search_with_texts(const std::shared_ptr<Database>& db,
                                                      std::string_view ns, std::string_view name,
                                                      std::span<const float> query, uint64_t k) {
  std::optional<SimilarityResult> found = similarity_search(db, ns, name, query, k);
  if (!found) return std::nullopt;
  std::vector<TextHit> out;
  out.reserve(found->hits.size());
  for (const SimilarityHit& h : found->hits) {
    auto record = read_record(*db, ns, name, h.id);
    // Only a transaction that could not begin discards the whole answer. A missing record still
    // yields a hit with empty texts, so results stay one to one with the index hits, in their
    // order.
    if (!record) return std::nullopt;
    out.push_back(hit_texts(parse_record(*record), h.score));
  }
  return out;
}

// Filters after the search: the index is asked for k hits and the floor and filter only remove
// from them. With k 10 and 3 hits rejected, 7 come back; no further search makes up the
// difference.
std::optional<SimilarityResult> search_filtered(const std::shared_ptr<Database>& db,
                                                std::string_view ns, std::string_view name,
                                                std::span<const float> query, uint64_t k,
                                                float min_score,
                                                const std::optional<Json>& filter) {
  std::optional<SimilarityResult> found = similarity_search(db, ns, name, query, k);
  if (!found || !found->configured) return found;
  SimilarityResult out;
  out.configured = true;
  for (const SimilarityHit& h : found->hits) {
    // Only a floor above 0 applies; a NaN score passes it (the comparison
    // below is false for NaN).
    if (min_score > 0 && h.score < min_score) continue;
    if (filter) {
      auto record = read_record(*db, ns, name, h.id);
      if (!record) return std::nullopt;
      std::optional<Json> parsed = parse_record(*record);
      // No parsable record means the hit is dropped, whereas a record merely lacking "metadata" is
      // still put to the filter, with a default Json value in its place.
      if (!parsed) continue;
      const Json* meta = member_of(*parsed, "metadata");
      if (!metadata_matches_filter(meta != nullptr ? *meta : Json(), *filter)) continue;
    }
    out.hits.push_back(h);
    if (out.hits.size() == k) break;
  }
  return out;
}

// Element j of the array belongs to ids[j]: the placeholder for a missing record keeps the
// positions aligned, and an id given twice appears twice. No ids give "[]".
std::optional<std::string> fetch_metadata_json(Database& db, std::string_view ns,
                                               std::string_view name, std::span<const DocId> ids) {
  std::string out = "[";
  for (size_t j = 0; j < ids.size(); ++j) {
    auto record = read_record(db, ns, name, ids[j]);
    if (!record) return std::nullopt;
    if (j != 0) out += ',';
    std::optional<Json> parsed = parse_record(*record);
    out += parsed ? compact(*parsed) : std::string(R"({"id":"","metadata":{}})");
  }
  out += ']';
  return out;
}

// Goes through UTF-16 and back. The root locale keeps the result independent of the host's
// language settings, and the byte length may change, so offsets into the input do not carry over
// to the output.
std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> keyword_terms(std::string_view query) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(query.data(), static_cast<int32_t>(query.size())));
  u.toLower(icu::Locale::getRoot());
  std::vector<std::string> terms;
  const int32_t n = u.length();
  int32_t start = 0;
  int32_t i = 0;
  // Adds the units [start, end) as a term unless that range is empty, which is how leading,
  // trailing and repeated white space produce no terms.
  auto flush = [&](int32_t end) {
    if (end > start) {
      std::string t;
      u.tempSubStringBetween(start, end).toUTF8String(t);
      terms.push_back(std::move(t));
    }
  };
  while (i < n) {
    // U16_NEXT moves i past the whole code point, one or two units, so its beginning is saved as
    // the end of the term before it. For "Red  fox" the first space flushes [0, 3) as "red", the
    // second flushes nothing, and the final flush adds [5, 8) as "fox".
    const int32_t at = i;
    UChar32 c;
    U16_NEXT(u.getBuffer(), i, n, c);
    if (u_isUWhiteSpace(c)) {
      flush(at);
      start = i;
    }
  }
  flush(n);
  return terms;
}

// Resumes the search behind each match, so "aa" is found twice in "aaaa" and once in "aaa". An
// empty term would match at the same position forever, hence the precondition.
uint64_t count_occurrences(std::string_view text, std::string_view term) {
  uint64_t n = 0;
  for (size_t at = text.find(term); at != std::string_view::npos;
       at = text.find(term, at + term.size())) {
    ++n;
  }
  return n;
}

std::optional<std::vector<TextHit>> keyword_search(Database& db, std::string_view ns,
                                                   std::string_view name, std::string_view query,
                                                   uint64_t k) {
  std::vector<TextHit> kept;
  const std::vector<std::string> terms = keyword_terms(query);
  // A query of nothing but white space is an empty success, decided before any transaction is
  // opened.
  if (terms.empty()) return kept;
  TermCounter counter(terms);
  const std::string prefix = keyspace::collection_keyword_prefix(ns, name);
  auto txn = ImplicitTxn::begin(db);
  if (!txn.ok()) return std::nullopt;
  auto pairs = txn->scan(prefix);
  if (!pairs.ok()) {
    txn->abort();
    return std::nullopt;
  }
  (void)txn->commit();
  for (const auto& [key, value] : *pairs) {
    std::optional<Json> doc = parse_json_bounded(value, kMaxRecordDepth);
    if (!doc) continue;
    const Json* meta = member_of(*doc, "metadata");
    const Json* content = member_of(*doc, "content");
    std::string metadata_text = meta != nullptr ? compact(*meta) : std::string("{}");
    // The searched text is the metadata's compact JSON, member names included, then the content.
    // The space between keeps the last word of one from running into the first of the other.
    std::string searched = metadata_text;
    searched += ' ';
    if (content != nullptr && content->is_string()) {
      searched += content->get_ref<const std::string&>();
    }
    // Lower-cased the same way as the query's terms, so that case does not matter; metadata_text
    // itself is returned in its original case.
    const float score = counter.score(lower_case(searched));
    const Json* id = member_of(*doc, "id");
    // Written as a negated comparison so that a NaN score is dropped too, which also keeps the
    // sort's ordering valid. A document without a string id cannot be reported and is left out.
    if (!(score > 0.0f) || id == nullptr || !id->is_string()) continue;
    kept.push_back({id->get<std::string>(), score, std::move(metadata_text)});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const TextHit& a, const TextHit& b) { return a.score > b.score; });
  // Cut only after sorting, since a later document in the scan may score higher. The cast loses
  // nothing, as k is below kept.size() here.
  if (kept.size() > k) kept.resize(static_cast<size_t>(k));
  return kept;
}

}  // namespace lirndb_storage::ffi

// Similarity search, search_soa with floor and filter, metadata fetch,
// keyword search and the release calls.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collection_fixture.h"
#include "lirndb-storage/src/ffi/collection_search.h"
#include "lirndb-storage/src/ffi/metadata_filter.h"
#include "lirndb-storage/src/ffi/term_counter.h"

namespace lirndb_test {
namespace {

using lirndb_storage::ffi::Json;

// Brute-force scores as the collection defines them, in double.
double brute_score(uint8_t metric, const std::vector<float>& q, const float* v, size_t d) {
  // The sums run in double, which keeps the reference's own rounding far below the 1e-4 that the
  // ranking test allows.
  double dot = 0, qq = 0, vv = 0, l2 = 0;
  for (size_t i = 0; i < d; ++i) {
    dot += double(q[i]) * v[i];
    qq += double(q[i]) * q[i];
    vv += double(v[i]) * v[i];
    l2 += (double(q[i]) - v[i]) * (double(q[i]) - v[i]);
  }
  // The distance is negated so that for each metric a larger score is better and one descending
  // sort serves them all.
  if (metric == 1) return -std::sqrt(l2);
  if (metric == 2) return dot;
  // Metric 0 ends here. Neither vector may be zero, or the division gives NaN and the sort order
  // loses its meaning.
  return dot / std::sqrt(qq * vv);  // 1 - cosine distance
}

// The vectors lie end to end in one array, as the batch insert takes them: with dimension d,
// document i starts at index i * d.
struct Stored {
  std::vector<std::string> ids;
  std::vector<float> vectors;
};

// The same seed gives the same vectors on each run with the same library. The test also uses this
// to make queries, and then ignores the ids.
Stored random_docs(size_t n, size_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  Stored s;
  for (size_t i = 0; i < n; ++i) s.ids.push_back("doc" + std::to_string(i));
  s.vectors.resize(n * d);
  for (float& x : s.vectors) x = g(rng);
  return s;
}

// Returns nothing because ASSERT needs a void function; a failed assertion leaves this helper but
// not the test that called it.
void insert_all(DatabaseHandle* db, const char* name, const Stored& s, size_t d) {
  // The pointers borrow the strings of s, which must stay unchanged until the insert returns.
  std::vector<const char*> ids;
  for (const auto& id : s.ids) ids.push_back(id.c_str());
  ASSERT_EQ(lirndb_collection_insert_batch(db, "ns", name, ids.data(), s.vectors.data(), d, nullptr,
                                           ids.size()),
            static_cast<int32_t>(ids.size()));
}

// The k best ids of a brute-force ranking.
std::vector<std::string> brute_top(uint8_t metric, const Stored& s, size_t d,
                                   const std::vector<float>& q, size_t k,
                                   std::vector<double>* scores = nullptr) {
  std::vector<std::pair<double, size_t>> all;
  for (size_t i = 0; i < s.ids.size(); ++i) {
    all.push_back({brute_score(metric, q, &s.vectors[i * d], d), i});
  }
  // Equal scores come out in no fixed order, so this ranking suits data without ties, such as the
  // random vectors here.
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  // A k larger than the collection yields all documents instead of reading past the end.
  for (size_t i = 0; i < k && i < all.size(); ++i) {
    out.push_back(s.ids[all[i].second]);
    if (scores != nullptr) scores->push_back(all[i].first);
  }
  return out;
}

// Fixture for searches in namespace "ns". Its helpers copy results into C++ values and release the
// library's buffers straight away. The search_soa results carry only hashed ids, so the fixture
// also turns these back into document ids.
class CollectionSearch : public FfiDb {
 protected:
  // Inserts (id, vector, metadata) documents into a fresh 2-d collection.
  void docs(const char* name, uint8_t metric,
            std::initializer_list<std::tuple<const char*, std::vector<float>, const char*>> list) {
    ASSERT_EQ(lirndb_collection_create(db_, "ns", name, 2, metric), 0);
    // The length passed is a fixed 2, so each listed vector must hold at least two floats.
    for (const auto& [id, v, meta] : list) {
      ASSERT_EQ(lirndb_collection_insert(db_, "ns", name, id, v.data(), 2, meta), 0);
    }
  }

  // The value -2 in n marks a call not yet made, and written tells a call that filled its outputs
  // from one that returned without touching them.
  struct Soa {
    int32_t n = -2;
    std::vector<uint64_t> hi, lo;
    std::vector<float> scores;
    bool written = false;
  };
  Soa soa(const char* name, std::vector<float> q, uint64_t k, float min_score, const char* filter) {
    Soa r;
    uint64_t* hi = nullptr;
    uint64_t* lo = nullptr;
    float* sc = nullptr;
    // A sentinel that no test reaches as a real count; if it is still there after the call, the
    // outputs were left alone.
    size_t count = 12345;
    r.n = lirndb_collection_search_soa(db_, "ns", name, q.data(), q.size(), k, min_score, filter,
                                       &hi, &lo, &sc, &count);
    r.written = count != 12345;
    // The arrays may be read only if the call succeeded and wrote them; otherwise the pointers are
    // still null.
    if (r.n >= 0 && r.written) {
      EXPECT_EQ(count, static_cast<size_t>(r.n));
      EXPECT_TRUE(hi != nullptr && lo != nullptr && sc != nullptr);
      r.hi.assign(hi, hi + count);
      r.lo.assign(lo, lo + count);
      r.scores.assign(sc, sc + count);
      // Each array goes back with its own count and through the call for its element type, after
      // its contents were copied.
      lirndb_collection_free_u64(hi, count);
      lirndb_collection_free_u64(lo, count);
      lirndb_collection_free_f32(sc, count);
    }
    return r;
  }
  // Looks up each hit by the two halves of its hashed id, in rank order. A hit whose metadata
  // record is gone gives an empty string, so positions still match. The collection name comes from
  // last_name_, which must be set first.
  std::vector<std::string> soa_ids(const Soa& r) {
    std::vector<std::string> out;
    for (size_t i = 0; i < r.hi.size(); ++i) {
      const uint64_t hi = r.hi[i], lo = r.lo[i];
      char* text = lirndb_collection_fetch_metadata_json(db_, "ns", last_name_, &hi, &lo, 1);
      out.push_back(Json::parse(text)[0]["id"].get<std::string>());
      lirndb_free_string(text);
    }
    return out;
  }
  // The default floor of 0 drops nothing: in the filter test, metric 1 gives scores from 0 down to
  // -5 for the query (1, 0), and those hits are still expected.
  std::vector<std::string> filtered(const char* name, const char* filter, float floor = 0) {
    last_name_ = name;
    Soa r = soa(name, {1, 0}, 10, floor, filter);
    EXPECT_GE(r.n, 0);
    return soa_ids(r);
  }
  // Borrowed, not copied; the tests pass string literals, which outlive it.
  const char* last_name_ = "";

  std::vector<Hit> keyword(const char* name, const char* query, uint64_t k = 10) {
    // The extra slot keeps the output pointer non-null even for k = 0.
    std::vector<SearchResult> out(k + 1);
    int32_t n = lirndb_collection_keyword_search(db_, "ns", name, query, k, out.data());
    EXPECT_GE(n, 0);
    std::vector<Hit> hits;
    for (int32_t i = 0; i < n; ++i) hits.push_back({out[i].id, out[i].score, out[i].metadata_json});
    // A negative result is raised to 0 first, since -1 turned into size_t would ask for a huge
    // number of records to be released.
    lirndb_search_result_free(out.data(), static_cast<size_t>(std::max(n, 0)));
    return hits;
  }
  // Writes the raw record in a transaction of its own below vectors/, where keyword search finds
  // it; the key sets its place in the scan and so the order of ties.
  void put_doc(const char* name, const std::string& key, const std::string& json) {
    put_committed(std::string("ns/collections/") + name + "/vectors/" + key, json);
  }
  // Seven keyword documents in collection "k": repeated and nested terms,
  // records without an id or not JSON, metadata text, non-ASCII case.
  void keyword_docs() {
    put_doc("k", "1", R"({"id":"one","content":"hello hello world","metadata":{}})");
    put_doc("k", "2", R"({"id":"two","content":"HELLO there"})");
    put_doc("k", "3", R"({"id":"three","content":"nothing","metadata":{"title":"Hello"}})");
    put_doc("k", "4", R"({"content":"hello without an id"})");
    put_doc("k", "5", "not json hello");
    put_doc("k", "6", R"({"id":"aa","content":"aaaa"})");
    put_doc("k", "7", R"({"id":"umlaut","content":"ÄPFEL und Birnen"})");
  }
};

// A collection below the exhaustive-scan size: the results equal the
// brute-force ranking, scores included, for every metric.
TEST_F(CollectionSearch, SmallCollectionsRankAsBruteForcePerMetric) {
  const size_t d = 16;
  const Stored s = random_docs(300, d, 7);
  const char* names[] = {"cos", "l2", "dot"};
  for (uint8_t metric = 0; metric < 3; ++metric) {
    SCOPED_TRACE(names[metric]);
    ASSERT_EQ(lirndb_collection_create(db_, "ns", names[metric], d, metric), 0);
    insert_all(db_, names[metric], s, d);
    // Each metric gets its own query seed, none equal to the seed of the documents, so no query
    // repeats a stored vector.
    const Stored queries = random_docs(5, d, 100 + metric);
    for (size_t qi = 0; qi < 5; ++qi) {
      // Cuts query number qi out of the flat array; with d = 16, query 2 covers floats 32 to 47.
      std::vector<float> q(queries.vectors.begin() + qi * d,
                           queries.vectors.begin() + (qi + 1) * d);
      std::vector<double> want_scores;
      const auto want = brute_top(metric, s, d, q, 10, &want_scores);
      auto hits = search(db_, "ns", names[metric], q, 10);
      ASSERT_TRUE(hits);
      EXPECT_EQ(ids_of(*hits), want);
      for (size_t i = 0; i < hits->size() && i < want_scores.size(); ++i) {
        EXPECT_NEAR((*hits)[i].score, want_scores[i], 1e-4) << i;
        // insert_all passes no metadata, and a document without any reads back as an empty object.
        EXPECT_EQ((*hits)[i].metadata, "{}");
      }
    }
  }
}

TEST_F(CollectionSearch, ScoresPerMetric) {
  // cos(q, v) = 0.75: distance 0.25, score 0.75.
  docs("cos", 0, {{"a", {0.75f, std::sqrt(1 - 0.75f * 0.75f)}, nullptr}});
  // From (1, 0) to (1, 2) the distance is 2, so the score is -2; the dot product with (3, 0) is 3.
  docs("l2", 1, {{"a", {1, 2}, nullptr}});
  docs("dot", 2, {{"a", {3, 0}, nullptr}});
  EXPECT_NEAR((*search(db_, "ns", "cos", {1, 0}, 1))[0].score, 0.75f, 1e-6);
  EXPECT_FLOAT_EQ((*search(db_, "ns", "l2", {1, 0}, 1))[0].score, -2.0f);
  EXPECT_FLOAT_EQ((*search(db_, "ns", "dot", {1, 0}, 1))[0].score, 3.0f);
}

TEST_F(CollectionSearch, WhatSearchReturnsAtItsEdges) {
  docs("c", 1, {{"a", {0, 0}, R"({"x":1})"}, {"b", {1, 0}, nullptr}, {"c", {5, 0}, nullptr}});
  // k is clamped to the collection's size; each id once after re-inserts.
  const float v[2] = {0.5f, 0};
  ASSERT_EQ(lirndb_collection_insert(db_, "ns", "c", "b", v, 2, nullptr), 0);
  ASSERT_EQ(lirndb_collection_insert(db_, "ns", "c", "b", v, 2, nullptr), 0);
  // From (0.5, 0) the distances are 0 for b, 0.5 for a and 4.5 for c. At its first position b
  // would have tied with a, so the order also shows that the re-insert moved it.
  auto all = search(db_, "ns", "c", {0.5f, 0}, 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ((*all)[1].metadata, R"({"x":1})");
  std::vector<SearchResult> out(3);
  // The output has room for three records, so a call that trusted k here would write past its end.
  EXPECT_EQ(lirndb_collection_search(db_, "ns", "c", v, 2, std::numeric_limits<uint64_t>::max(),
                                     out.data()),
            3);
  lirndb_search_result_free(out.data(), 3);
  EXPECT_EQ(search(db_, "ns", "c", {0.5f, 0}, 0)->size(), 0u);

  // A hit whose metadata record was deleted: empty id, {}.
  TxnHandle t = lirndb_begin_txn(db_);
  // Only the metadata record goes; the vector stays in the index and is still the nearest to (0,
  // 0) below.
  ASSERT_EQ(lirndb_delete_path(db_, t, meta_key("ns", "c", "a").c_str()), 0);
  ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  auto gone = search(db_, "ns", "c", {0, 0}, 1);
  ASSERT_EQ(gone->size(), 1u);
  EXPECT_EQ((*gone)[0].id, "");
  EXPECT_EQ((*gone)[0].metadata, "{}");

  // Wrong dimension: -1; no configuration: 0; created but never filled: 0.
  EXPECT_FALSE(search(db_, "ns", "c", {1, 2, 3}, 5));
  EXPECT_EQ(search(db_, "ns", "nothing", {1, 2}, 5)->size(), 0u);
  ASSERT_EQ(lirndb_collection_create(db_, "ns", "empty", 2, 0), 0);
  EXPECT_EQ(search(db_, "ns", "empty", {1, 2}, 5)->size(), 0u);
  EXPECT_EQ(lirndb_collection_search(db_, "ns", "c", nullptr, 2, 1, out.data()), -1);
  EXPECT_EQ(lirndb_collection_search(db_, "ns", "c", v, 2, 1, nullptr), -1);
  EXPECT_EQ(lirndb_collection_search(nullptr, "ns", "c", v, 2, 1, out.data()), -1);
}

TEST_F(CollectionSearch, ScoreFloorOfSearchSoa) {
  // Cosine distances 0.05 and 0.2 from the query (1, 0).
  auto at = [](float cosine) { return std::vector<float>{cosine, std::sqrt(1 - cosine * cosine)}; };
  docs("c", 0, {{"near", at(0.95f), nullptr}, {"far", at(0.8f), nullptr}});
  // The scores are cosines, 0.95 and 0.8, so a floor of 0.9 keeps the first.
  EXPECT_EQ(filtered("c", nullptr, 0.9f), (std::vector<std::string>{"near"}));
  EXPECT_EQ(filtered("c", nullptr, -5.0f), (std::vector<std::string>{"near", "far"}));
  // A NaN floor acts as no floor here and must not empty the result.
  EXPECT_EQ(filtered("c", nullptr, std::nanf("")), (std::vector<std::string>{"near", "far"}));
  Soa r = soa("c", {1, 0}, 10, 0.9f, nullptr);
  ASSERT_EQ(r.scores.size(), 1u);
  EXPECT_NEAR(r.scores[0], 0.95f, 1e-5);
  // The two output arrays hold the upper and lower half of the 128-bit hash of the document id.
  EXPECT_EQ(r.hi[0], lirndb_index::vector_id_high(lirndb_storage::ffi::hash_id_to_u128("near")));
  EXPECT_EQ(r.lo[0], lirndb_index::vector_id_low(lirndb_storage::ffi::hash_id_to_u128("near")));

  // No hits: three placeholders that release as nothing.
  Soa none = soa("c", {1, 0}, 10, 2.0f, nullptr);
  EXPECT_EQ(none.n, 0);
  EXPECT_TRUE(none.written);
  // No configuration: 0 and no output at all; wrong dimension: -1.
  Soa unconfigured = soa("missing", {1, 0}, 10, 0, nullptr);
  EXPECT_EQ(unconfigured.n, 0);
  EXPECT_FALSE(unconfigured.written);
  EXPECT_EQ(soa("c", {1, 0, 0}, 10, 0, nullptr).n, -1);
}

TEST_F(CollectionSearch, MetadataFilterOfSearchSoa) {
  // With metric 1 and the query (1, 0) the distances are 0, 1, 2 and so on, so the hits come back
  // in the order listed here.
  docs("c", 1,
       {{"a", {1, 0}, R"({"tag":"a","n":1})"},
        {"b", {2, 0}, R"({"tag":"b"})"},
        {"arr", {3, 0}, "[1]"},
        {"float", {4, 0}, R"({"n":1.0,"tag":"a"})"},
        {"nested", {5, 0}, R"({"o":{"x":1,"y":[1,2]},"tag":"n"})"},
        {"gone", {6, 0}, R"({"tag":"a"})"}});
  TxnHandle t = lirndb_begin_txn(db_);
  ASSERT_EQ(lirndb_delete_path(db_, t, meta_key("ns", "c", "gone").c_str()), 0);
  ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  using V = std::vector<std::string>;
  // Without a filter no record is read: the hit whose record is gone stays
  // (its fetched id is empty).
  const V every = {"a", "b", "arr", "float", "nested", ""};
  struct Case {
    const char* filter;
    V want;
  };
  // An object filter wants each of its keys present with an equal value. Inner objects are
  // compared whole, so {"x":1} does not match an object that also has y. The empty object still
  // drops arr, whose metadata is no object. A filter that is valid JSON but no object accepts any
  // stored record, yet reads it, which drops the deleted one. Text that does not parse counts as
  // no filter.
  const Case cases[] = {
      {R"({"tag":"a"})", {"a", "float"}},
      {R"({"n":1})", {"a"}},
      {R"({"n":1.0})", {"float"}},
      {R"({"tag":"a","n":1})", {"a"}},
      {R"({})", {"a", "b", "float", "nested"}},
      {R"({"missing":null})", {}},
      {R"({"o":{"y":[1,2],"x":1}})", {"nested"}},
      {R"({"o":{"y":[2,1],"x":1}})", {}},
      {R"({"o":{"x":1}})", {}},
      {"[1]", {"a", "b", "arr", "float", "nested"}},
      {"not json", every},
      {"\xff", every},
  };
  for (const Case& c : cases) EXPECT_EQ(filtered("c", c.filter), c.want) << c.filter;
}

TEST(MetadataFilter, EqualityByKind) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Integers and floats are different kinds, so 1 and 1.0 differ, while 1e2 reads as a float and
  // equals 100.0. Order matters in arrays but not among the keys of an object.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.5", "1.5", true},
      {"-1", "-1", true},
      {"0", "-0", true},
      {"1e2", "100.0", true},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"null", "null", true},
      {"true", "false", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"null", "{}", false},
      {"[]", "{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lirndb_storage::ffi::json_values_equal(Json::parse(c.a), Json::parse(c.b)), c.equal)
        << c.a << " vs " << c.b;
  }
}

TEST_F(CollectionSearch, FetchMetadataJson) {
  docs("c", 0, {{"x", {1, 0}, R"({"k":"v"})"}});
  const auto id = lirndb_storage::ffi::hash_id_to_u128("x");
  // The second pair, 7 and 9, belongs to no document. It must still yield an entry, so that
  // results line up with the ids asked for.
  const uint64_t hi[2] = {lirndb_index::vector_id_high(id), 7};
  const uint64_t lo[2] = {lirndb_index::vector_id_low(id), 9};
  char* text = lirndb_collection_fetch_metadata_json(db_, "ns", "c", hi, lo, 2);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, R"([{"id":"x","metadata":{"k":"v"}},{"id":"","metadata":{}}])");
  lirndb_free_string(text);
  text = lirndb_collection_fetch_metadata_json(db_, "ns", "c", hi, lo, 0);
  EXPECT_STREQ(text, "[]");
  lirndb_free_string(text);
  EXPECT_EQ(lirndb_collection_fetch_metadata_json(db_, "ns", "c", nullptr, lo, 1), nullptr);
}

TEST_F(CollectionSearch, KeywordScoresTiesAndTerms) {
  keyword_docs();

  // Document one scores 2 for hello and 1 for world. Document three has the word only in its
  // metadata, which is searched as well. The records without an id or not in JSON contain hello
  // too but give no hit.
  auto hits = keyword("k", "Hello World");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "one");
  EXPECT_EQ(hits[0].score, 3.0f);
  EXPECT_EQ(hits[0].metadata, "{}");
  // Equal scores keep scan (key) order.
  EXPECT_EQ(hits[1].id, "two");
  EXPECT_EQ(hits[2].id, "three");
  EXPECT_EQ(hits[2].metadata, R"({"title":"Hello"})");
  EXPECT_EQ(hits[1].score, 1.0f);
  // k below the number of matches keeps the best.
  auto best = keyword("k", "hello", 2);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0].id, "one");
  EXPECT_EQ(best[0].score, 2.0f);

  EXPECT_EQ(keyword("k", "aa")[0].score, 2.0f);  // non-overlapping in "aaaa"
  // Query and text are both lowered beyond ASCII, so the small ä finds the capital one.
  EXPECT_EQ(keyword("k", "äpfel")[0].id, "umlaut");
  // Split at any White_Space: no-break space, ideographic space, tabs.
  auto split = keyword("k", "birnen\xc2\xa0nothing\xe3\x80\x80\tzzz");
  // The query splits into birnen, nothing and zzz; each of the two hits matches one term, and the
  // tie leaves them in key order.
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].id, "three");
  EXPECT_EQ(split[1].id, "umlaut");
  EXPECT_TRUE(keyword("k", "   ").empty());
  EXPECT_TRUE(keyword("k", "").empty());
  SearchResult out[1];
  EXPECT_EQ(lirndb_collection_keyword_search(db_, "ns", "k", "\xff", 1, out), -1);
  EXPECT_EQ(lirndb_collection_keyword_search(db_, "ns", "k", "x", 1, nullptr), -1);

  // Documents inserted through the collection calls are not keyword documents.
  docs("v", 0, {{"hello", {1, 0}, R"({"t":"hello"})"}});
  EXPECT_TRUE(keyword("v", "hello").empty());
}

// The keyword documents (keyword_docs) under a table of
// queries: every hit's id and score, in order, pinned (repeated terms,
// terms inside one another, quotes and braces of the metadata text,
// non-ASCII case).
TEST_F(CollectionSearch, KeywordScoresAndOrderArePinned) {
  keyword_docs();
  using Ranked = std::vector<std::pair<std::string, float>>;
  struct Case {
    const char* query;
    Ranked want;
  };
  // Scores add up the occurrences of each term, repeated terms included. In "aaaa" the terms a, aa
  // and aaa count 4, 2 and 1, which makes 7. For "l ll lo" document one has 5, 2 and 2, which
  // makes 9. Document two has no metadata but scores 2 for "{} }", so missing metadata is searched
  // as an empty object.
  const Case cases[] = {
      {"Hello World", {{"one", 3}, {"two", 1}, {"three", 1}}},
      {"hello hello", {{"one", 4}, {"two", 2}, {"three", 2}}},
      {"a aa aaa", {{"aa", 7}}},
      {"l ll lo", {{"one", 9}, {"three", 5}, {"two", 4}, {"umlaut", 1}}},
      {"\"", {{"three", 4}}},
      {"{} }", {{"one", 2}, {"two", 2}, {"aa", 2}, {"umlaut", 2}, {"three", 1}}},
      {"ÄPFEL BIRNEN", {{"umlaut", 2}}},
      {"o", {{"one", 3}, {"three", 2}, {"two", 1}}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Ranked got;
    for (const Hit& h : keyword("k", c.query)) got.emplace_back(h.id, h.score);
    EXPECT_EQ(got, c.want);
  }
}

// The score as a term-by-term count would make it: each term's
// non-overlapping occurrences, found with find, added in query order.
float reference_score(std::string_view text, const std::vector<std::string>& terms) {
  // The sum is a float on purpose: once it grows large each addition rounds, and the counter has
  // to round in the same places.
  float score = 0.0f;
  for (const std::string& t : terms) {
    score += static_cast<float>(lirndb_storage::ffi::count_occurrences(text, t));
  }
  return score;
}

// Checks the counter, which takes all terms at once, against the plain reference on many small
// random cases. The seed is fixed, so a failing round can be repeated.
TEST(TermCounter, CountsAsOneTermAtATimeBitForBit) {
  std::mt19937 rng(34);
  // Few distinct bytes, so that terms overlap, nest and repeat; "ä" is two
  // bytes, "\xa4" its second alone.
  const char* pieces[] = {"a", "b", "ä", "\xa4", "ab", " "};
  auto random_text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> terms;
    const size_t n_terms = 1 + rng() % 8;
    for (size_t i = 0; i < n_terms; ++i) {
      std::string t = random_text(1 + rng() % 4);
      // Search terms are split at white space and so hold none; removing it can leave an empty
      // term, which is skipped.
      std::erase(t, ' ');
      if (!t.empty()) terms.push_back(t);
    }
    if (terms.empty()) continue;
    // One counter scores five texts, so state left over from an earlier text would show up as a
    // wrong count.
    lirndb_storage::ffi::TermCounter counter(terms);
    for (int doc = 0; doc < 5; ++doc) {
      const std::string text = random_text(rng() % 200);
      const float want = reference_score(text, terms);
      const float got = counter.score(text);
      // Comparing the bits demands the identical float, with no tolerance.
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
          << "text " << text << " first term " << terms[0] << ": " << got << " vs " << want;
    }
  }
}

// Long terms are chains of single children, kept inside the states; where
// they share prefixes with each other and with short terms the states gain
// more children. The counts match the one-term-at-a-time reference.
TEST(TermCounter, LongTermsCountAsShortOnes) {
  std::mt19937 rng(35);
  auto random_ab = [&](size_t n) {
    std::string s(n, 'a');
    // About three letters in four are a, so random strings often share beginnings and the terms
    // branch from common states.
    for (char& c : s) c = rng() % 4 == 0 ? 'b' : 'a';
    return s;
  };
  for (int round = 0; round < 50; ++round) {
    const std::string base = random_ab(1 + rng() % 3000);
    // The set holds a long term, a prefix of it, a short term, the long one extended by b, and an
    // unrelated long one, so some matches end inside others.
    std::vector<std::string> terms = {base, base.substr(0, 1 + rng() % base.size()),
                                      random_ab(1 + rng() % 5), base + "b", random_ab(700)};
    lirndb_storage::ffi::TermCounter counter(terms);
    for (int doc = 0; doc < 4; ++doc) {
      std::string text;
      for (int piece = 0; piece < 4; ++piece) {
        // Half of the pieces are terms themselves; purely random text would hardly ever contain a
        // term of thousands of letters.
        text += rng() % 2 ? terms[rng() % terms.size()] : random_ab(rng() % 200);
      }
      const float want = reference_score(text, terms);
      EXPECT_EQ(std::bit_cast<uint32_t>(counter.score(text)), std::bit_cast<uint32_t>(want))
          << "round " << round << " doc " << doc;
    }
  }
}

TEST(TermCounter, SumsPastTwoToTheTwentyFourAddInQueryOrder) {
  // 20000 times a term found 999 times: past 2^24 binary32 rounds each
  // addition, so the sum is not the exact total.
  const std::vector<std::string> terms(20000, "a");
  const std::string text(999, 'a');
  lirndb_storage::ffi::TermCounter counter(terms);
  const float want = reference_score(text, terms);
  // Guards the test's own premise: if the reference gave the exact total, the comparison below
  // could not tell one order of addition from another.
  ASSERT_NE(want, static_cast<float>(999 * 20000));
  EXPECT_EQ(std::bit_cast<uint32_t>(counter.score(text)), std::bit_cast<uint32_t>(want));
  // One term of many counts, then others: below 2^24 the order is free.
  const std::vector<std::string> mixed = {"a", "b", "a", "ab"};
  lirndb_storage::ffi::TermCounter small(mixed);
  // The text holds a four times, b three times and ab three times; with a listed twice the sum is
  // 14.
  EXPECT_EQ(small.score("ababab a"), reference_score("ababab a", mixed));
  EXPECT_EQ(small.score(""), 0.0f);
  EXPECT_EQ(small.score("ccc"), 0.0f);
}

TEST(CollectionTerms, LowerCaseAndWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lirndb_storage::ffi::keyword_terms("  Hello\u2003WORLD\n"), (V{"hello", "world"}));
  // Lowering depends on position: a capital sigma at the end of a word becomes ς, elsewhere σ.
  EXPECT_EQ(lirndb_storage::ffi::keyword_terms("ΣΊΣΥΦΟΣ"), (V{"σίσυφος"}));
  EXPECT_TRUE(lirndb_storage::ffi::keyword_terms("\t \u3000").empty());
  // Counting resumes after each match, so the matches start at 0 and 2, and the one at 1 is not
  // counted.
  EXPECT_EQ(lirndb_storage::ffi::count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(lirndb_storage::ffi::count_occurrences("abcabc", "bc"), 2u);
  EXPECT_EQ(lirndb_storage::ffi::count_occurrences("abc", "abcd"), 0u);
}

TEST(CollectionRelease, NullAndEmptyReleasesDoNothing) {
  // The count is not zero although the pointer is null, so the release must check the pointer
  // before it walks the records.
  lirndb_search_result_free(nullptr, 5);
  // Zero initialisation makes the text fields NULL, as in records that no search has filled.
  SearchResult none[2] = {};
  lirndb_search_result_free(none, 0);
  lirndb_search_result_free(none, 2);  // NULL fields are skipped
  lirndb_collection_free_u64(nullptr, 3);
  lirndb_collection_free_f32(nullptr, 3);
}

}  // namespace
}  // namespace lirndb_test

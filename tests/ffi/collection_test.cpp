// Collection records, the index registry, create/list/count/delete and the
// inserts.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collection_fixture.h"
#include "ffi/collection_registry_peer.h"
#include "lirndb-storage/src/ffi/collection_records.h"
#include "lirndb-storage/src/ffi/collection_registry.h"
#include "lirndb-storage/src/process_coordination.h"
#include "storage/support/concurrent_mvcc_peer.h"

namespace lirndb_test {
namespace {

using lirndb_storage::ffi::DistanceMetric;
using lirndb_storage::ffi::doc_id_hex;
using lirndb_storage::ffi::hash_id_to_u128;
using lirndb_storage::ffi::Json;

// Adds two readers to the FfiDb fixture, which supplies the open database db_ and the key helpers.
// Both turn absence into a marker string, so a failed lookup shows up as a plain mismatch in an
// EXPECT_EQ.
class Collections : public FfiDb {
 protected:
  // Copies the returned text by its reported length, then hands the buffer back through
  // lirndb_free_string before returning. On a null result the marker "<null>" comes back and *len
  // keeps its old value, so a caller that reuses len must check the text as well.
  std::string list(const char* ns, size_t* len = nullptr) {
    size_t n = 0;
    char* text = lirndb_collection_list(db_, ns, &n);
    if (text == nullptr) return "<null>";
    std::string s(text, n);
    lirndb_free_string(text);
    if (len != nullptr) *len = n;
    return s;
  }
  // The metadata member of a stored record, as compact text.
  std::string stored_metadata(const std::string& id) {
    auto rec = read_key(db_, meta_key("ns", "c", id));
    if (!rec) return "<none>";
    return Json::parse(*rec)["metadata"].dump();
  }
};

// First 16 digest bytes, little-endian: the key form lists digest bytes 15..0.
// Digests from Debian's b3sum: "abc" 6437b3ac38465133ffb63b75273a8db5...,
// "doc-1" bbe61e1eafb94272f443d2c6c1724e10...
TEST(CollectionRecords, DocumentIdsAreTheLowBytesOfTheBlake3Digest) {
  EXPECT_EQ(doc_id_hex(hash_id_to_u128("abc")), "b58d3a27753bb6ff33514638acb33764");
  EXPECT_EQ(doc_id_hex(hash_id_to_u128("doc-1")), "104e72c1c6d243f47242b9af1e1ee6bb");
  // The low 64 bits are the last 16 hex digits of the key form: b58d3a27753bb6ff 33514638acb33764
  // gives 0x33514638acb33764.
  EXPECT_EQ(lirndb_index::vector_id_low(hash_id_to_u128("abc")), 0x33514638acb33764ULL);
  // Small values are padded with zeros to 32 digits. The fixed width matters because the parser
  // turns down a text of another length, as the 31-digit case below shows.
  EXPECT_EQ(doc_id_hex(1), std::string(31, '0') + "1");
  EXPECT_EQ(lirndb_storage::ffi::parse_doc_id_hex("b58d3a27753bb6ff33514638acb33764"),
            hash_id_to_u128("abc"));
  // Only lowercase digits parse, so one id has a single spelling as a key.
  EXPECT_FALSE(lirndb_storage::ffi::parse_doc_id_hex("B58D3A27753BB6FF33514638ACB33764"));
  EXPECT_FALSE(lirndb_storage::ffi::parse_doc_id_hex("b58d3a27753bb6ff33514638acb3376"));
}

// The two members fail differently. An unknown or non-integer metric falls back to Cosine and the
// record stays usable, while a missing or unusable dimension makes the whole record read as
// absent.
TEST(CollectionRecords, ConfigurationReadsBack) {
  struct Case {
    const char* text;
    std::optional<uint64_t> dimension;
    DistanceMetric metric;
  };
  // The dimension must be a JSON integer that fits in 64 unsigned bits: 18446744073709551615 is
  // accepted and one more is not. 3.0 and 3e0 equal three but are written as floating point, so
  // they are refused like -1.
  const Case cases[] = {
      {R"({"dimension":3,"metric":0})", 3, DistanceMetric::Cosine},
      {R"({"dimension":3,"metric":1})", 3, DistanceMetric::Euclidean},
      {R"({"dimension":3,"metric":2})", 3, DistanceMetric::DotProduct},
      {R"({"dimension":3,"metric":7})", 3, DistanceMetric::Cosine},
      {R"({"dimension":3,"metric":1.0})", 3, DistanceMetric::Cosine},
      {R"({"dimension":3})", 3, DistanceMetric::Cosine},
      {R"({"dimension":18446744073709551615,"metric":1})", 18446744073709551615ULL,
       DistanceMetric::Euclidean},
      {R"({"dimension":18446744073709551616})", std::nullopt, DistanceMetric::Cosine},
      {R"({"dimension":3.0})", std::nullopt, DistanceMetric::Cosine},
      {R"({"dimension":3e0})", std::nullopt, DistanceMetric::Cosine},
      {R"({"dimension":-1})", std::nullopt, DistanceMetric::Cosine},
      {R"({"metric":1})", std::nullopt, DistanceMetric::Cosine},
      {R"([3])", std::nullopt, DistanceMetric::Cosine},
      {"not json", std::nullopt, DistanceMetric::Cosine},
  };
  for (const Case& c : cases) {
    auto cfg = lirndb_storage::ffi::parse_config_record(c.text);
    ASSERT_EQ(cfg.has_value(), c.dimension.has_value()) << c.text;
    // Rejected records have no metric to compare, so the metric column of the nullopt rows is only
    // filler.
    if (!cfg) continue;
    EXPECT_EQ(cfg->dimension, *c.dimension) << c.text;
    EXPECT_EQ(cfg->metric, c.metric) << c.text;
  }
}

// Follows one configuration from the create call to the stored text, the resolved form and the
// list output.
TEST_F(Collections, CreateStoresTheConfigurationAndListShowsIt) {
  ASSERT_EQ(lirndb_collection_create(db_, "ns", "docs", 3, 0), 0);
  EXPECT_EQ(read_key(db_, "ns/_collections/docs"), R"({"dimension":3,"metric":0})");
  size_t len = 0;
  EXPECT_EQ(list("ns", &len), R"(["docs"])");
  // The length counts the JSON text without a terminator: two brackets, two quotes and the four
  // letters of docs make 8.
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(list("empty", &len), "[]");
  EXPECT_EQ(len, 2u);

  // Metric 7 is stored exactly as passed. The fallback to Cosine happens when the record is read,
  // so the stored text and the resolved metric differ on purpose in the next two checks.
  ASSERT_EQ(lirndb_collection_create(db_, "ns", "odd", 3, 7), 0);
  EXPECT_EQ(read_key(db_, "ns/_collections/odd"), R"({"dimension":3,"metric":7})");
  EXPECT_EQ(lirndb_storage::ffi::resolve_collection_config(*db_->db, "ns", "odd")->metric,
            DistanceMetric::Cosine);
  ASSERT_EQ(lirndb_collection_create(db_, "ns", "dot", 3, 2), 0);
  EXPECT_EQ(lirndb_storage::ffi::resolve_collection_config(*db_->db, "ns", "dot")->metric,
            DistanceMetric::DotProduct);
  // The names were created in the order docs, odd, dot but are listed in key order.
  EXPECT_EQ(list("ns"), R"(["docs","dot","odd"])");

  // A name with a quote is escaped, so the list stays JSON.
  ASSERT_EQ(lirndb_collection_create(db_, "q", "a\"b", 1, 0), 0);
  EXPECT_EQ(Json::parse(list("q")), Json::array({"a\"b"}));
}

TEST_F(Collections, ArgumentsAndNamesThatAreRefused) {
  // The byte 0xff cannot occur in valid UTF-8, so this is a properly terminated string that fails
  // only the encoding check.
  const char bad[] = {'\xff', 0};
  EXPECT_EQ(lirndb_collection_create(nullptr, "ns", "c", 3, 0), -1);
  EXPECT_EQ(lirndb_collection_create(db_, nullptr, "c", 3, 0), -1);
  EXPECT_EQ(lirndb_collection_create(db_, "ns", bad, 3, 0), -1);
  // A name holding '/' would put its records inside another collection's.
  EXPECT_EQ(lirndb_collection_create(db_, "ns", "a/meta", 3, 0), -1);
  EXPECT_EQ(read_key(db_, "ns/_collections/a/meta"), std::nullopt);
  size_t len = 0;
  EXPECT_EQ(lirndb_collection_list(db_, "ns", nullptr), nullptr);
  EXPECT_EQ(lirndb_collection_list(db_, bad, &len), nullptr);
  EXPECT_EQ(lirndb_collection_count(db_, "ns", nullptr), -1);
  EXPECT_EQ(lirndb_collection_delete(db_, nullptr, "c"), -1);
  const float v[3] = {1, 2, 3};
  EXPECT_EQ(lirndb_collection_insert(db_, "ns", "c", bad, v, 3, nullptr), -1);
  EXPECT_EQ(lirndb_collection_insert(db_, "ns", "c", "id", nullptr, 3, nullptr), -1);
  const char* ids[] = {"a"};
  EXPECT_EQ(lirndb_collection_insert_batch(db_, "ns", "c", nullptr, v, 3, nullptr, 1), -1);
  EXPECT_EQ(lirndb_collection_insert_batch(db_, "ns", "c", ids, nullptr, 3, nullptr, 1), -1);
  // An empty batch is an error, -1. That is different from a batch whose ids are all skipped,
  // which returns 0.
  EXPECT_EQ(lirndb_collection_insert_batch(db_, "ns", "c", ids, v, 3, nullptr, 0), -1);
  // Refused before any float is read.
  EXPECT_EQ(lirndb_collection_insert_batch(db_, "ns", "c", ids, v, 3, nullptr,
                                           size_t{std::numeric_limits<int32_t>::max()} + 1),
            -1);
  // 2^62 floats times 16 documents is 2^66, which wraps to 0 in 64 bits. A size check that
  // multiplies without guarding against overflow would take this for an empty input.
  EXPECT_EQ(lirndb_collection_insert_batch(db_, "ns", "c", ids, v, uint64_t{1} << 62, nullptr, 16),
            -1);
  // A collection that was not created counts as 0 rather than as an error, so this also shows that
  // none of the refused inserts left a record behind.
  EXPECT_EQ(lirndb_collection_count(db_, "ns", "c"), 0);
}

// A name holding '/' would put its records inside another collection's key
// range and share the registry key "{ns}/{name}" of a collection in another
// namespace: every call that writes refuses it and changes nothing.
TEST_F(Collections, EveryCallThatWritesRefusesANameHoldingASlash) {
  // Collection "meta" of namespace "ns/sl" has the registry key that name
  // "sl/meta" of namespace "ns" would have.
  ASSERT_EQ(lirndb_collection_create(db_, "ns", "sl", 2, 0), 0);
  ASSERT_EQ(lirndb_collection_create(db_, "ns/sl", "meta", 2, 0), 0);
  const float v[2] = {1, 0};
  ASSERT_EQ(lirndb_collection_insert(db_, "ns/sl", "meta", "d", v, 2, nullptr), 0);
  // Taken after the setup writes, so the comparison at the end covers every stored key and not
  // just the ones the refused calls would be expected to touch.
  const auto before = read_all(db_);
  const char* ids[] = {"e"};
  struct Case {
    const char* what;
    std::function<int32_t(const char*)> call;
  };
  const Case cases[] = {
      {"create", [&](const char* n) { return lirndb_collection_create(db_, "ns", n, 2, 0); }},
      {"insert",
       [&](const char* n) { return lirndb_collection_insert(db_, "ns", n, "e", v, 2, nullptr); }},
      {"insert_batch",
       [&](const char* n) {
         return lirndb_collection_insert_batch(db_, "ns", n, ids, v, 2, nullptr, 1);
       }},
      {"delete", [&](const char* n) { return lirndb_collection_delete(db_, "ns", n); }},
  };
  // "sl/meta" aims at the existing collection of the other namespace, "/" is nothing but the
  // separator, and "x/" has it at the end. Together they show that the position of the slash makes
  // no difference.
  for (const char* name : {"sl/meta", "/", "x/"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + name);
      EXPECT_EQ(c.call(name), -1);
    }
  }
  EXPECT_EQ(read_all(db_), before);
  EXPECT_EQ(lirndb_collection_count(db_, "ns", "sl"), 0);
  // The other namespace's collection keeps its index and its document.
  auto hits = search(db_, "ns/sl", "meta", {1, 0}, 5);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), std::vector<std::string>{"d"});
}

// A namespace that is a reserved name, or begins with one and a slash,
// would put its collections' records among those of another feature
// ("_graph/collections/nodes/meta/{hex}" is a node of graph namespace
// "collections"): every collection call refuses it and stores nothing.
TEST_F(Collections, EveryCallRefusesANamespaceUnderAReservedPrefix) {
  const float v[2] = {1, 0};
  const char* ids[] = {"d"};
  // The two halves of a document id. The value is irrelevant because the namespace has to be
  // refused before any lookup.
  const uint64_t hi[] = {0}, lo[] = {0};
  SearchResult out[1];
  // The calls signal refusal in different ways, some with -1 and some with a null pointer. Each
  // lambda reduces its own convention to a bool so that one loop can run them all.
  struct Case {
    const char* what;
    std::function<bool(const char*)> refused;
  };
  const Case cases[] = {
      {"create",
       [&](const char* ns) { return lirndb_collection_create(db_, ns, "n", 2, 0) == -1; }},
      {"list",
       [&](const char* ns) {
         size_t len = 0;
         return lirndb_collection_list(db_, ns, &len) == nullptr;
       }},
      {"count", [&](const char* ns) { return lirndb_collection_count(db_, ns, "n") == -1; }},
      {"delete", [&](const char* ns) { return lirndb_collection_delete(db_, ns, "n") == -1; }},
      {"insert",
       [&](const char* ns) {
         return lirndb_collection_insert(db_, ns, "n", "d", v, 2, nullptr) == -1;
       }},
      {"insert_batch",
       [&](const char* ns) {
         return lirndb_collection_insert_batch(db_, ns, "n", ids, v, 2, nullptr, 1) == -1;
       }},
      {"search",
       [&](const char* ns) { return lirndb_collection_search(db_, ns, "n", v, 2, 1, out) == -1; }},
      {"search_soa",
       [&](const char* ns) {
         uint64_t *h = nullptr, *l = nullptr;
         float* s = nullptr;
         size_t count = 0;
         return lirndb_collection_search_soa(db_, ns, "n", v, 2, 1, 0, nullptr, &h, &l, &s,
                                             &count) == -1;
       }},
      {"fetch_metadata_json",
       [&](const char* ns) {
         return lirndb_collection_fetch_metadata_json(db_, ns, "n", hi, lo, 1) == nullptr;
       }},
      {"keyword_search",
       [&](const char* ns) {
         return lirndb_collection_keyword_search(db_, ns, "n", "term", 1, out) == -1;
       }},
  };
  const auto before = read_all(db_);
  // Covers the bare reserved names, one with only a trailing slash, and longer paths below one.
  for (const char* ns : {"_graph", "_cache", "_traces", "_config", "_namespaces", "_graph/",
                         "_graph/g/nodes/x", "_cache/c"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + ns);
      EXPECT_TRUE(c.refused(ns));
    }
  }
  EXPECT_EQ(read_all(db_), before);
  // Names that only resemble them are namespaces like any other.
  for (const char* ns : {"_graphs", "x/_graph", "graph", "_Graph"}) {
    SCOPED_TRACE(ns);
    ASSERT_EQ(lirndb_collection_create(db_, ns, "n", 2, 0), 0);
    ASSERT_EQ(lirndb_collection_insert(db_, ns, "n", "d", v, 2, nullptr), 0);
    EXPECT_EQ(lirndb_collection_count(db_, ns, "n"), 1);
  }
}

TEST_F(Collections, ListKeepsOnlyNamesOfItsOwnNamespace) {
  // Namespace "a/_collections/x" writes under "a/_collections/"; namespace a
  // does not list it.
  ASSERT_EQ(lirndb_collection_create(db_, "a", "c1", 2, 0), 0);
  // Its record is "a/_collections/x/_collections/c2". A prefix scan for namespace a meets that
  // key, but the rest, "x/_collections/c2", holds a slash and so cannot be a collection name.
  ASSERT_EQ(lirndb_collection_create(db_, "a/_collections/x", "c2", 2, 0), 0);
  EXPECT_EQ(list("a"), R"(["c1"])");
  EXPECT_EQ(list("a/_collections/x"), R"(["c2"])");
}

// Plants foreign records inside the key range of collection c, then checks that counting and
// deleting tell them apart from the collection's own.
TEST_F(Collections, CountAndDeleteCoverTheCollectionsOwnRecordsOnly) {
  ASSERT_EQ(lirndb_collection_create(db_, "ns", "c", 2, 1), 0);
  EXPECT_EQ(lirndb_collection_count(db_, "ns", "c"), 0);
  const float v[2] = {1, 0};
  ASSERT_EQ(lirndb_collection_insert(db_, "ns", "c", "x", v, 2, nullptr), 0);
  ASSERT_EQ(lirndb_collection_insert(db_, "ns", "c", "y", v, 2, nullptr), 0);
  // A namespace whose name continues collection c's key range.
  ASSERT_EQ(lirndb_collection_insert(db_, "ns/collections/c/meta/z", "d", "w", v, 2, nullptr), 0);
  // This key lies under "ns/collections/c/" but in neither "meta/" nor "vectors_bin/". A delete
  // that cleared the whole collection prefix would take it along.
  put_committed("ns/collections/c/vectors/doc1", R"({"id":"k","content":"kept"})");
  // Only x and y count. The document w has a key starting with "ns/collections/c/meta/" too, but
  // what follows is a longer path and not a bare document id.
  EXPECT_EQ(lirndb_collection_count(db_, "ns", "c"), 2);

  // The registry is shared by the process, so the test compares a difference and does not rely on
  // an absolute number of entries.
  const size_t entries = lirndb_storage::ffi::CollectionRegistryPeer::entry_count();
  ASSERT_EQ(lirndb_collection_delete(db_, "ns", "c"), 0);
  EXPECT_EQ(lirndb_storage::ffi::CollectionRegistryPeer::entry_count(), entries - 1);
  EXPECT_EQ(lirndb_collection_count(db_, "ns", "c"), 0);
  EXPECT_EQ(read_key(db_, "ns/_collections/c"), std::nullopt);
  EXPECT_EQ(read_key(db_, lirndb_storage::ffi::vector_bin_key("ns", "c", hash_id_to_u128("x"))),
            std::nullopt);
  EXPECT_TRUE(read_key(db_, "ns/collections/c/vectors/doc1"));
  EXPECT_EQ(lirndb_collection_count(db_, "ns/collections/c/meta/z", "d"), 1);
  // Deleting a collection that does not exist succeeds, so a caller may repeat a delete.
  EXPECT_EQ(lirndb_collection_delete(db_, "ns", "never"), 0);
}

// Pins the stored byte layout and key names, which existing databases depend on. A change that
// breaks these literals also changes what can be read back from disk.
TEST_F(Collections, InsertStoresBothRecords) {
  ASSERT_EQ(lirndb_collection_create(db_, "ns", "c", 2, 0), 0);
  const float v[2] = {1.5f, -2.0f};
  ASSERT_EQ(lirndb_collection_insert(db_, "ns", "c", "doc-1", v, 2, R"({"b":1,"a":2})"), 0);
  auto vec = read_key(db_, "ns/collections/c/vectors_bin/104e72c1c6d243f47242b9af1e1ee6bb");
  ASSERT_TRUE(vec);
  // The vector record is a 4-byte little-endian dimension followed by the raw floats, 4 + 8 = 12
  // bytes here. The explicit length 4 is needed because the literal contains zero bytes that would
  // otherwise end the string.
  std::string expected("\x02\x00\x00\x00", 4);
  expected.append(reinterpret_cast<const char*>(v), 8);
  EXPECT_EQ(*vec, expected);
  // Metadata keeps its member order, b before a. A JSON type that sorts its keys would break this
  // comparison.
  EXPECT_EQ(read_key(db_, "ns/collections/c/meta/104e72c1c6d243f47242b9af1e1ee6bb"),
            R"({"id":"doc-1","metadata":{"b":1,"a":2}})");

  // An id with a quote, a backslash and a control byte stays valid JSON.
  ASSERT_EQ(lirndb_collection_insert(db_, "ns", "c", "q\"\\\x01", v, 2, nullptr), 0);
  EXPECT_EQ(read_key(db_, meta_key("ns", "c", "q\"\\\x01")),
            R"({"id":"q\"\\\u0001","metadata":{}})");

  // The configured dimension is enforced; nothing is written on a mismatch.
  const float w[3] = {1, 2, 3};
  // Three floats against a configured dimension of 2. The checks after it look for the record and
  // expect the count to stay at the two earlier documents.
  EXPECT_EQ(lirndb_collection_insert(db_, "ns", "c", "bad", w, 3, nullptr), -1);
  EXPECT_EQ(read_key(db_, meta_key("ns", "c", "bad")), std::nullopt);
  EXPECT_EQ(lirndb_collection_count(db_, "ns", "c"), 2);
}

// Unusable metadata does not fail the insert: the document is stored with {} in its place. Valid
// JSON of another kind, such as an array or a string, is kept as it is.
TEST_F(Collections, MetadataThatIsMissingBadOrTooDeepIsStoredAsAnEmptyObject) {
  const std::string invalid_utf8 = "{\"a\":\"\xff\"}";
  // The nesting limit sits between these two: 128 levels are stored unchanged and 129 are replaced
  // by {}.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // 100000 nested objects, well-formed but deep enough to exhaust the stack of a parser that
  // recurses without a limit.
  std::string hostile;
  for (int i = 0; i < 100000; ++i) hostile += "{\"a\":";
  hostile += '1';
  hostile.append(100000, '}');
  struct Case {
    const char* id;
    // Borrows from the strings declared above the table, so those must stay alive and unmodified
    // while the cases run.
    const char* text;
    std::string stored;
  };
  const Case cases[] = {
      {"null", nullptr, "{}"},
      {"empty", "", "{}"},
      {"abc", "abc", "{}"},
      {"array", "[1,2]", "[1,2]"},
      {"spaces", " { \"b\" : 1 , \"a\" : [ true , null ] } ", R"({"b":1,"a":[true,null]})"},
      {"string", "\"x\"", "\"x\""},
      {"utf8", invalid_utf8.c_str(), "{}"},
      {"deep", deep_ok.c_str(), deep_ok},
      {"too_deep", too_deep.c_str(), "{}"},
      {"hostile", hostile.c_str(), "{}"},
      {"brackets_in_strings", R"({"a":"[[[[{{{{"})", R"({"a":"[[[[{{{{"})"},
  };
  const float v[2] = {1, 0};
  for (const Case& c : cases) {
    // Each case uses its own id, so no case can pass on a record left by an earlier one.
    ASSERT_EQ(lirndb_collection_insert(db_, "ns", "c", c.id, v, 2, c.text), 0) << c.id;
    EXPECT_EQ(stored_metadata(c.id), c.stored) << c.id;
  }
}

TEST_F(Collections, BatchSkipsNullAndInvalidIdsAndKeepsTheLaterOfRepeatedIds) {
  ASSERT_EQ(lirndb_collection_create(db_, "ns", "c", 2, 1), 0);
  // Ids, vectors and metadata are matched by position, and a skipped id still uses up its slot: b
  // at position 3 gets vector (3,3), and the second a gets (4,4).
  const char* ids[] = {"a", nullptr, "\xff", "b", "a"};
  const char* meta[] = {R"({"n":1})", nullptr, nullptr, "abc", R"({"n":2})"};
  const float v[10] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
  // The result counts accepted entries, not distinct documents: a, b and a again make 3, while the
  // collection count below is 2.
  EXPECT_EQ(lirndb_collection_insert_batch(db_, "ns", "c", ids, v, 2, meta, 5), 3);
  EXPECT_EQ(lirndb_collection_count(db_, "ns", "c"), 2);
  EXPECT_EQ(stored_metadata("a"), R"({"n":2})");
  EXPECT_EQ(stored_metadata("b"), "{}");
  // The index holds each id once: a is found at its later vector.
  auto hits = search(db_, "ns", "c", {4, 4}, 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"a", "b"}));
  // Metric 1 is Euclidean, so a score of 0 means an exact match. The earlier vector (0,0) of a
  // would not give that for the query (4,4).
  EXPECT_FLOAT_EQ((*hits)[0].score, 0.0f);

  // No metadata array: every document gets {}.
  const char* more[] = {"c"};
  EXPECT_EQ(lirndb_collection_insert_batch(db_, "ns", "c", more, v, 2, nullptr, 1), 1);
  EXPECT_EQ(stored_metadata("c"), "{}");
  // Every id invalid: 0, and the empty transaction still commits.
  const char* none[] = {"\xfe", nullptr};
  EXPECT_EQ(lirndb_collection_insert_batch(db_, "ns", "c", none, v, 2, nullptr, 2), 0);
  // Dimension other than the configured one: refused, nothing written.
  const char* wrong[] = {"w"};
  // v holds ten floats, enough for one vector of three, so the refusal comes from the configured
  // dimension and not from short input.
  EXPECT_EQ(lirndb_collection_insert_batch(db_, "ns", "c", wrong, v, 3, nullptr, 1), -1);
  EXPECT_EQ(lirndb_collection_count(db_, "ns", "c"), 3);
}

// Without a configuration there is no dimension to enforce and no metric to search by. The insert
// still succeeds, and the search returns an empty result rather than a failure.
TEST_F(Collections, InsertWithoutConfigurationIsStoredButNotSearchable) {
  const float v[4] = {1, 2, 3, 4};
  ASSERT_EQ(lirndb_collection_insert(db_, "ns", "free", "x", v, 4, nullptr), 0);
  EXPECT_EQ(lirndb_collection_count(db_, "ns", "free"), 1);
  auto hits = search(db_, "ns", "free", {1, 2, 3, 4}, 5);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

// Two databases of one process, a collection of the same name in each:
// every search sees its own database's documents only, also after reopen
// (the index is filled again from the stored records).
TEST_F(Collections, EachDatabaseSearchesItsOwnDocumentsAlsoAfterReopen) {
  ScratchDir other_dir;
  DatabaseHandle* other = lirndb_open(other_dir.path().c_str());
  ASSERT_NE(other, nullptr);
  for (DatabaseHandle* d : {db_, other})
    ASSERT_EQ(lirndb_collection_create(d, "ns", "docs", 2, 1), 0);
  const char* mine[] = {"m1", "m2", "m3"};
  const char* theirs[] = {"t1", "t2"};
  // The points lie on a line. From the query (0.9, 0), m1, m2 and m3 are at distances 0.9, 0.1 and
  // 1.1, which gives the order m2, m1, m3.
  const float vm[6] = {0, 0, 1, 0, 2, 0};
  // Offset by 0.1 from the other database's points, so a mix-up would change the results. The
  // squared distances are 0.82 for t1 and 0.02 for t2, so t2 comes first.
  const float vt[4] = {0, 0.1f, 1, 0.1f};
  ASSERT_EQ(lirndb_collection_insert_batch(db_, "ns", "docs", mine, vm, 2, nullptr, 3), 3);
  ASSERT_EQ(lirndb_collection_insert_batch(other, "ns", "docs", theirs, vt, 2, nullptr, 2), 2);
  // ("ns/docs", x) must not collide with ("ns", "docs/x") nor with ns "ns/docs".
  ASSERT_EQ(lirndb_collection_create(db_, "ns/docs", "x", 2, 1), 0);

  const std::vector<float> q = {0.9f, 0};
  const auto want_mine = std::vector<std::string>{"m2", "m1", "m3"};
  const auto want_theirs = std::vector<std::string>{"t2", "t1"};
  // The limit of 10 is larger than both databases' documents together, so a hit leaking in from
  // the other one could not be hidden by truncation.
  EXPECT_EQ(ids_of(*search(db_, "ns", "docs", q, 10)), want_mine);
  EXPECT_EQ(ids_of(*search(other, "ns", "docs", q, 10)), want_theirs);
  EXPECT_TRUE(search(db_, "ns/docs", "x", q, 10)->empty());

  reopen();
  lirndb_close(other);
  other = lirndb_open(other_dir.path().c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ids_of(*search(db_, "ns", "docs", q, 10)), want_mine);
  EXPECT_EQ(ids_of(*search(other, "ns", "docs", q, 10)), want_theirs);
  // Inserts after the reopen land in the refilled index once.
  const char* late[] = {"m4"};
  const float vl[2] = {0.9f, 0};
  ASSERT_EQ(lirndb_collection_insert_batch(db_, "ns", "docs", late, vl, 2, nullptr, 1), 1);
  // m4 lies exactly on the query and m2 is next at 0.1. With a limit of 2, a second index entry
  // for m4 would push m2 out and fail the comparison.
  EXPECT_EQ(ids_of(*search(db_, "ns", "docs", q, 2)), (std::vector<std::string>{"m4", "m2"}));
  lirndb_close(other);
}

TEST_F(Collections, NamespaceDropRemovesOnlyThatNamespacesEntriesOfThisDatabase) {
  ScratchDir other_dir;
  DatabaseHandle* other = lirndb_open(other_dir.path().c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(lirndb_collection_create(db_, "gone", "a", 2, 0), 0);
  ASSERT_EQ(lirndb_collection_create(db_, "gone", "b", 2, 0), 0);
  // "gone2" begins with the dropped name, so it guards against matching by bare prefix without a
  // separator.
  ASSERT_EQ(lirndb_collection_create(db_, "gone2", "a", 2, 0), 0);
  ASSERT_EQ(lirndb_collection_create(other, "gone", "a", 2, 0), 0);
  const size_t before = lirndb_storage::ffi::CollectionRegistryPeer::entry_count();
  lirndb_storage::ffi::drop_namespace_collection_indexes(*db_->db, "gone");
  // Four entries were created and exactly two may go. Also removing "gone2" or the other
  // database's "gone" would lower the count further.
  EXPECT_EQ(lirndb_storage::ffi::CollectionRegistryPeer::entry_count(), before - 2);
  lirndb_close(other);
}

// Multi-process mode with the writer slot held by another live process: the
// batch gives up at the first timeout instead of waiting 5 s per document,
// and stores nothing.
TEST(CollectionsConcurrent, BatchWithTheWriterSlotHeldGivesUpAfterOneTimeout) {
  ScratchDir dir;
  DatabaseHandle* db = lirndb_open_concurrent(dir.path().c_str());
  ASSERT_NE(db, nullptr);
  // Has to run before the slot is taken below, since creating a collection is itself a write.
  ASSERT_EQ(lirndb_collection_create(db, "ns", "c", 1, 0), 0);
  // The parent process is a convenient owner: it is alive and is not this process, so the slot
  // looks genuinely held by someone else.
  raw_mvcc(*db->db).header().writer.store(static_cast<uint32_t>(getppid()));
  const char* ids[] = {"a", "b", "c", "d"};
  const float v[4] = {1, 2, 3, 4};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lirndb_collection_insert_batch(db, "ns", "c", ids, v, 1, nullptr, 4), -1);
  // The bound separates one 5 s timeout from two. Waiting once per document would take about 20 s
  // for the four ids. The steady clock keeps the measurement independent of changes to the system
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6500));
  // The parent did not really take the slot, so it will not release it. The test clears it by hand
  // before using and closing the database.
  raw_mvcc(*db->db).header().writer.store(0);
  EXPECT_EQ(lirndb_collection_count(db, "ns", "c"), 0);
  lirndb_close(db);
}

}  // namespace
}  // namespace lirndb_test

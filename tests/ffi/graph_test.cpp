// The property graph through its exports: record texts, writes and
// deletions, ids that are prefixes of one another, neighbours, traversal and
// shortest path (worked examples and a check against a plain BFS over random
// graphs).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/ffi_fixture.h"
#include "lirndb-storage/src/ffi/collection_records.h"
#include "lirndb-storage/src/ffi/graph_records.h"
#include "lirndb-storage/src/ffi/json_text.h"

namespace lirndb_test {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// A returned text as a string, released with the library's call; nullopt
// for NULL. The reported length must match the text.
std::optional<std::string> take_sized_text(char* p, size_t len) {
  if (p == nullptr) return std::nullopt;
  // Copied by the reported length and before the release, after which p must not be read. If the
  // text held a NUL byte or the length were off, strlen would disagree in the next line.
  std::string s(p, len);
  EXPECT_EQ(std::strlen(p), len);
  lirndb_free_string(p);
  return s;
}

// Short forms of the graph calls on the fixture's database. The writers assert success and take a
// namespace, "g" unless given; the three readers are fixed to "g", so tests that use other
// namespaces call the exports themselves. A reader gives nullopt where the export returned NULL.
class Graph : public FfiDb {
 protected:
  // Reopens without fsyncs, for tests that make thousands of small commits.
  void reopen_unsynced() {
    // The directory is released before it is opened again. The new handle goes into db_, so
    // TearDown closes it like the first one. cfg{} zeroes the whole struct, which leaves the two
    // members set below as its only nonzero ones.
    close();
    OpenConfig cfg{};
    cfg.sync_mode_set = 1;
    cfg.group_commit_set = 1;
    db_ = lirndb_open_with_config(dir_.path().c_str(), cfg);
    ASSERT_NE(db_, nullptr);
  }
  // A fatal assertion ends only the function it stands in: if the add fails here, the test is
  // marked as failed but goes on after the helper's call. The same holds for edge().
  void node(const std::string& id, const char* props = nullptr, const char* ns = "g") {
    ASSERT_EQ(lirndb_graph_add_node(db_, ns, id.c_str(), "t", props), 0);
  }
  // Takes both ends first and the type after them, so that the type can have a default; the export
  // wants from, type, to. Swapping the two orders would still compile, as all three are strings.
  void edge(const std::string& from, const std::string& to, const char* type = "e",
            const char* props = nullptr, const char* ns = "g") {
    ASSERT_EQ(lirndb_graph_add_edge(db_, ns, from.c_str(), type, to.c_str(), props), 0);
  }
  // dir is 0 for outgoing edges, 1 for incoming and 2 for both; another value gives an empty list,
  // not NULL. A null type means no filter.
  std::optional<std::string> neighbors(const char* id, uint8_t dir, const char* type = nullptr) {
    size_t n = 0;
    char* p = lirndb_graph_get_neighbors(db_, "g", id, dir, type, &n);
    return take_sized_text(p, n);
  }
  // order 0 is breadth-first and 1 depth-first. depth counts edges from the start, so with 0 only
  // the start is visited.
  std::optional<std::string> traverse(const std::string& start, uint64_t depth, uint8_t order) {
    size_t n = 0;
    char* p = lirndb_graph_traverse(db_, "g", start.c_str(), depth, order, &n);
    return take_sized_text(p, n);
  }
  // nullopt when no path of at most depth edges leads from one id to the other.
  std::optional<std::string> path(const std::string& from, const std::string& to, uint64_t depth) {
    size_t n = 0;
    char* p = lirndb_graph_find_path(db_, "g", from.c_str(), to.c_str(), depth, &n);
    return take_sized_text(p, n);
  }
};

// "from>to" for each edge record of a JSON list, and the ids of node
// records, to compare answers compactly.
Strings edge_names(const json& list) {
  // The type and the properties are dropped, so two edges of different types between the same
  // nodes give the same name twice. Comparisons that ignore order therefore need a multiset, not a
  // set.
  Strings out;
  for (const json& e : list) {
    out.push_back(e.at("from_id").get<std::string>() + ">" + e.at("to_id").get<std::string>());
  }
  return out;
}
Strings node_ids(const json& list) {
  Strings out;
  for (const json& n : list) out.push_back(n.at("id").get<std::string>());
  return out;
}
// Gives "o:b:knows" for an outgoing edge of type knows whose other end is b, and "i:..." for an
// incoming one: the first letter of the direction is enough to tell them apart. The order of the
// answer is kept. Text that is not JSON makes parse throw and fails the test.
Strings neighbor_names(const std::string& text) {
  Strings out;
  const json j = json::parse(text);
  for (const json& e : j.at("neighbors")) {
    out.push_back(e.at("direction").get<std::string>().substr(0, 1) + ":" +
                  e.at("node_id").get<std::string>() + ":" +
                  e.at("edge").at("edge_type").get<std::string>());
  }
  return out;
}

TEST_F(Graph, RecordTextsAndKeys) {
  struct Case {
    // Kept as a callable so that the write happens inside the loop, right before its own record is
    // read back, and not while the table is being built.
    std::function<int32_t()> call;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {[&] { return lirndb_graph_add_node(db_, "g", "x", "person", nullptr); }, "_graph/g/nodes/x",
       R"({"id":"x","node_type":"person","properties":{}})"},
      {[&] { return lirndb_graph_add_node(db_, "", "x", "p", R"({"a":1})"); }, "_graph//nodes/x",
       R"({"id":"x","node_type":"p","properties":{"a":1}})"},
      {[&] { return lirndb_graph_add_node(db_, "g", "arr", "p", R"( [1,"x"] )"); },
       "_graph/g/nodes/arr", R"({"id":"arr","node_type":"p","properties": [1,"x"] })"},
      {[&] { return lirndb_graph_add_edge(db_, "g", "x", "knows", "y", nullptr); },
       "_graph/g/edges/x/knows/y",
       R"({"from_id":"x","edge_type":"knows","to_id":"y","properties":{}})"},
      // Quote, backslash and control bytes are escaped in the record, not
      // in the key.
      {[&] { return lirndb_graph_add_edge(db_, "g", "q\"", "t\\", "n\n", R"({"w":2})"); },
       "_graph/g/edges/q\"/t\\/n\n",
       R"({"from_id":"q\"","edge_type":"t\\","to_id":"n\n","properties":{"w":2}})"},
      {[&] {
         // The start time stands twice: in the key as 16 hexadecimal digits, so 255 ends it with
         // 00ff, and in the record as the decimal 255. With a fixed width, the byte order of the
         // keys of one edge is the order of their start times.
         return lirndb_add_temporal_edge(db_, "g",
                                         TemporalEdgeArgs{"x", "knows", "y", 255, 0, nullptr});
       },
       "_graph/g/temporal/x/knows/y/00000000000000ff",
       R"({"from_id":"x","edge_type":"knows","to_id":"y","valid_from":255,"valid_until":0,"properties":{}})"},
      {[&] {
         // The largest 64-bit unsigned value; the record must show all its digits and not a
         // negative number, as a signed conversion would.
         return lirndb_add_temporal_edge(
             db_, "g", TemporalEdgeArgs{"x", "k", "y", 1, 18446744073709551615u, "[]"});
       },
       "_graph/g/temporal/x/k/y/0000000000000001",
       R"({"from_id":"x","edge_type":"k","to_id":"y","valid_from":1,"valid_until":18446744073709551615,"properties":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(c.call(), 0);
    // The whole text is compared, so the order of the fields counts, and so do the spaces a caller
    // put around the properties: " [1,"x"] " is stored with them.
    EXPECT_EQ(stored(c.key), c.value);
  }
}

TEST_F(Graph, RecordReadersFollowTheTemplateNotMarkers) {
  using namespace lirndb_storage::ffi;
  // Properties that hold every marker a reader might look for.
  const std::string tricky = R"({"to_id":"zz","from_id":"zz","valid_until":0,"properties":}})";
  // The ids hold a quote and a backslash, and the properties repeat the names of the record's own
  // fields. A reader that searched for "to_id" from the end would answer zz, the value inside the
  // properties.
  const std::string edge_text = edge_record("a\"b", "t", "c\\", tricky);
  auto e = read_edge(edge_text);
  ASSERT_TRUE(e);
  // The reader returns the field as it stands in the record, still escaped; field_text below takes
  // the escapes away. Comparing e->from with a plain id would fail for this one.
  EXPECT_EQ(e->from, R"(a\"b)");
  EXPECT_EQ(e->to, R"(c\\)");
  EXPECT_EQ(e->properties, tricky);
  EXPECT_EQ(field_text(e->from), "a\"b");

  const std::string rec = temporal_record("a", "t", "b", 7, 0, tricky);
  auto v = read_temporal(rec);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->valid_from, 7u);
  EXPECT_EQ(v->valid_until, 0u);
  EXPECT_EQ(v->properties, tricky);
  // Only the record's own end time changes from 0 to 42. The properties also contain
  // "valid_until":0 and must come out untouched, so a search and replace over the whole text would
  // not do.
  EXPECT_EQ(with_valid_until(rec, *v, 42), temporal_record("a", "t", "b", 7, 42, tricky));

  EXPECT_TRUE(is_node_record(node_record("n/1", "t", "{}"), "n/1"));
  // "n" is the beginning of "n/1", but the whole id has to match.
  EXPECT_FALSE(is_node_record(node_record("n/1", "t", "{}"), "n"));

  // Texts that are not records of their kind.
  for (const char* bad : {"", "{}", R"({"from_id":"a)", R"({"from_id":"a","edge_type":"t"})",
                          R"({"from_id":"a","edge_type":"t","to_id":"b","properties":{}} )"}) {
    // The last text would be an edge record but for the space after its closing brace: a record
    // has to end exactly where the template does. None of the texts has the two time fields, so
    // none is a temporal record either.
    EXPECT_FALSE(read_edge(bad)) << bad;
    EXPECT_FALSE(read_temporal(bad)) << bad;
  }
  // A time that is not a number reads as 0; the record still counts.
  auto z = read_temporal(
      R"({"from_id":"a","edge_type":"t","to_id":"b","valid_from":x,"valid_until":9,"properties":{}})");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->valid_from, 0u);
  EXPECT_EQ(z->valid_until, 9u);
  // plain_times tells whether both times can be copied from the record as they stand. Here one of
  // them is x, so an answer has to write the numbers that were read instead.
  EXPECT_FALSE(z->plain_times);
  EXPECT_TRUE(read_temporal(rec)->plain_times);

  // The unescaper takes back exactly what the escaper writes.
  for (std::string raw : {std::string("plain"), std::string("q\"b\\s\b\f\n\r\t"),
                          std::string("\x01\x1f\x7f\xc3\xa9", 5), std::string("\0", 1)}) {
    // The raw strings with control bytes or a NUL are built with explicit lengths where a literal
    // could be cut or misread; the round trip has to keep even the single NUL byte.
    EXPECT_EQ(json_unescape(json_escape(raw)), raw);
  }
  for (const char* bad : {"\\", "\\x", "\\u0041", "\\u000a", "\\u00", "a\"b", "\\/"}) {
    EXPECT_FALSE(json_unescape(bad)) << bad;
  }
}

// Every answer of the four readers parses, whatever properties text a
// record holds: the add calls take only one JSON value within 128 levels,
// and a record stored with any other text (by the key-value calls, or by an
// earlier build) is answered with null in its place.
TEST_F(Graph, PropertiesAreOneJsonValueInEveryRecordAndAnswer) {
  using namespace lirndb_storage::ffi;
  // nested(2) is [[]]. The pair 128 and 129 in the table sits on both sides of the depth limit:
  // the first is accepted, the second refused although its brackets match.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string properties;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {"{not json", false},
      {"\"", false},
      {std::string(1000, '['), false},
      {nested(129), false},
      {"{} {}", false},
      {"\xef\xbb\xbf{}", false},  // a byte order mark
      {"[1,]", false},
      {"\"a\x01\"", false},  // a raw control byte in a string
      {"{}", true},
      {nested(128), true},
      {R"( {"a":[1,2.5e3,"\u00e9",null]} )", true},
      {"\"text\"", true},
      {"-0", true},
      {"null", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case has a namespace of its own, p0, p1 and so on, so the answers below hold just this
    // case's records and index 0 is the right one to look at.
    const std::string ns = "p" + std::to_string(i++);
    SCOPED_TRACE(ns + " " + c.properties.substr(0, 40));
    const char* p = c.properties.c_str();

    // The add calls: refused before any transaction, or stored as given.
    const uint64_t started = counters().transactions_started;
    // The three add calls must agree: a text that one kind of record refuses is refused by the
    // others too.
    const int32_t want = c.valid ? 0 : -1;
    EXPECT_EQ(lirndb_graph_add_node(db_, ns.c_str(), "a", "t", p), want);
    EXPECT_EQ(lirndb_graph_add_edge(db_, ns.c_str(), "a", "e", "b", p), want);
    EXPECT_EQ(lirndb_add_temporal_edge(db_, ns.c_str(), TemporalEdgeArgs{"a", "e", "b", 1, 0, p}),
              want);
    if (!c.valid) {
      // Counted across all three calls: the properties are checked before a transaction is begun,
      // so a refusal costs no abort.
      EXPECT_EQ(counters().transactions_started, started);
    }

    // The same text in records written behind the add calls' back.
    const std::string pre = "_graph/" + ns;
    // Plain key-value writes, which do not look at the text. For a refused text this is the only
    // way the record can come to exist; for an accepted one it puts the same bytes where the add
    // calls have just put them.
    put_committed(pre + "/nodes/a", node_record("a", "t", c.properties));
    put_committed(pre + "/edges/a/e/b", edge_record("a", "e", "b", c.properties));
    put_committed(pre + "/temporal/a/e/b/0000000000000001",
                  temporal_record("a", "e", "b", 1, 0, c.properties));
    // What a reader should show as the properties: the value itself, or null where the stored text
    // is no JSON value.
    const json shown = c.valid ? json::parse(c.properties) : json(nullptr);

    std::vector<std::pair<std::string, char*>> answers;
    // One length for each answer, at the same index as the answer in the list, so that the loop
    // below can pair them up.
    size_t n[5] = {};
    answers.emplace_back("neighbors out",
                         lirndb_graph_get_neighbors(db_, ns.c_str(), "a", 0, nullptr, &n[0]));
    answers.emplace_back("neighbors in",
                         lirndb_graph_get_neighbors(db_, ns.c_str(), "b", 1, nullptr, &n[1]));
    // Depth 1 from a reaches b, but b has no node record, so the list of nodes holds only a.
    answers.emplace_back("traverse", lirndb_graph_traverse(db_, ns.c_str(), "a", 1, 0, &n[2]));
    answers.emplace_back("path", lirndb_graph_find_path(db_, ns.c_str(), "a", "b", 1, &n[3]));
    answers.emplace_back(
        "temporal", lirndb_query_temporal_graph(db_, ns.c_str(), "a", 0, 1, 0, 0, nullptr, &n[4]));
    std::vector<std::string> texts;
    std::vector<json> parsed;
    for (size_t k = 0; k < answers.size(); ++k) {
      SCOPED_TRACE(answers[k].first);
      auto text = take_sized_text(answers[k].second, n[k]);
      ASSERT_TRUE(text);
      // Without exceptions a failed parse gives a discarded value, so the next line can report the
      // start of the offending text together with the names in the traces.
      json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
      ASSERT_FALSE(j.is_discarded()) << text->substr(0, 200);
      texts.push_back(std::move(*text));
      parsed.push_back(std::move(j));
    }
    // The indexes follow the order in which the answers were added: 0 and 1 are the neighbours, 2
    // the traversal, 3 the path and 4 the temporal query, whose answer is a bare array.
    EXPECT_EQ(parsed[0].at("neighbors").at(0).at("edge").at("properties"), shown);
    EXPECT_EQ(parsed[1].at("neighbors").at(0).at("edge").at("properties"), shown);
    EXPECT_EQ(parsed[2].at("nodes").at(0).at("properties"), shown);
    EXPECT_EQ(parsed[2].at("edges").at(0).at("properties"), shown);
    EXPECT_EQ(parsed[3].at("edges").at(0).at("properties"), shown);
    EXPECT_EQ(parsed[4].at(0).at("properties"), shown);
    // A valid record is answered byte for byte as stored.
    if (c.valid) {
      // Comparing parsed values would not show this: a parse followed by a dump would drop the
      // outer spaces and turn 2.5e3 into 2500.0. The stored text itself has to be pasted into the
      // answer.
      EXPECT_EQ(texts[2], R"({"nodes":[)" + node_record("a", "t", c.properties) + R"(],"edges":[)" +
                              edge_record("a", "e", "b", c.properties) + "]}");
    }
  }

  // Times that are not plain decimal are answered as they read (0 when they
  // do not), so the answer still parses.
  put_committed(
      "_graph/t/temporal/a/e/b/0000000000000001",
      R"({"from_id":"a","edge_type":"e","to_id":"b","valid_from":007,"valid_until":x,"properties":{"k":1}})");
  size_t len = 0;
  // Asked for time 7, the start that 007 reads as. The record is found although its end reads as
  // 0, so an end of 0 does not close a version. JSON allows no leading zeros, so the answer must
  // say 7 and not copy 007.
  char* got = lirndb_query_temporal_graph(db_, "t", "a", 0, 7, 0, 0, nullptr, &len);
  auto text = take_sized_text(got, len);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"([{"from_id":"a","edge_type":"e","to_id":"b","valid_from":7,"valid_until":0,"properties":{"k":1}}])");
}

TEST_F(Graph, AddOverwritesDeleteRemovesExactlyTheNodesOwn) {
  edge("a", "b", "e", R"({"v":1})");
  // The same three ids make the same key, so this replaces the first edge and adds no second one.
  edge("a", "b", "e", R"({"v":2})");
  EXPECT_EQ(stored("_graph/g/edges/a/e/b"),
            R"({"from_id":"a","edge_type":"e","to_id":"b","properties":{"v":2}})");
  // Deleting something that is not there succeeds and returns 0, for edges and nodes alike.
  EXPECT_EQ(lirndb_graph_delete_edge(db_, "g", "nope", "e", "b"), 0);
  EXPECT_EQ(lirndb_graph_delete_node(db_, "g", "nope"), 0);

  // "a", "a/b" and "ab": the edge prefix of "a" also covers the keys of
  // "a/b" (and its node key, under the temporal prefix, those of "a/b").
  for (const char* id : {"a", "a/b", "ab", "b"}) node(id);
  edge("a", "c");
  edge("a/b", "c");
  edge("ab", "c");
  edge("b", "a");
  for (const char* from : {"a", "a/b"}) {
    ASSERT_EQ(lirndb_add_temporal_edge(db_, "g", TemporalEdgeArgs{from, "e", "c", 1, 0, nullptr}),
              0);
  }
  // The edge from a/b to c has the key _graph/g/edges/a/b/e/c, which also begins with
  // _graph/g/edges/a/. Were the keys alone trusted, c would be listed twice; the from_id in the
  // record decides.
  EXPECT_EQ(neighbor_names(*neighbors("a", 0)), (Strings{"o:b:e", "o:c:e"}));

  EXPECT_EQ(lirndb_graph_delete_node(db_, "g", "b"), 0);
  EXPECT_EQ(stored("_graph/g/nodes/b"), std::nullopt);
  EXPECT_TRUE(stored("_graph/g/edges/a/e/b"));  // edges ending at b stay

  // One call clears the node record, the two edges that start at a and its version. The checks
  // after it come in two groups: first what has to be gone, then the records of a/b and ab that
  // have to survive.
  EXPECT_EQ(lirndb_graph_delete_node(db_, "g", "a"), 0);
  EXPECT_EQ(stored("_graph/g/nodes/a"), std::nullopt);
  EXPECT_EQ(stored("_graph/g/edges/a/e/b"), std::nullopt);
  EXPECT_EQ(stored("_graph/g/edges/a/e/c"), std::nullopt);
  EXPECT_EQ(stored("_graph/g/temporal/a/e/c/0000000000000001"), std::nullopt);
  EXPECT_TRUE(stored("_graph/g/nodes/a/b"));
  EXPECT_TRUE(stored("_graph/g/edges/a/b/e/c"));
  EXPECT_TRUE(stored("_graph/g/edges/ab/e/c"));
  EXPECT_TRUE(stored("_graph/g/temporal/a/b/e/c/0000000000000001"));
  EXPECT_EQ(neighbor_names(*neighbors("a", 0)), Strings{});
  EXPECT_EQ(neighbor_names(*neighbors("a/b", 0)), Strings{"o:c:e"});
}

// Namespaces, ids and types are joined by "/" in the keys, so records of
// other ids, of another kind or of another feature can share one key: the
// key's first record keeps it, and the other call fails with nothing
// stored. Rewriting the first record (same ids) still overwrites it.
TEST_F(Graph, AKeysFirstRecordKeepsItAgainstAnyOtherRecord) {
  using lirndb_storage::ffi::doc_id_hex;
  using lirndb_storage::ffi::hash_id_to_u128;
  const std::string doc_d = doc_id_hex(hash_id_to_u128("d"));
  const std::string doc_e = doc_id_hex(hash_id_to_u128("e"));
  // Two components, to match the dimension 2 that create passes.
  const float v[2] = {1, 0};
  using Call = std::function<int32_t()>;
  auto add_node = [&](const char* ns, std::string id, const char* type) -> Call {
    // The lambda runs after the helper has returned, so it copies the parameters. The ids that are
    // glued together in the table come in as std::string, because the copy of a char pointer into
    // such a temporary would dangle; the plain char pointers here all come from literals.
    return [=, this] { return lirndb_graph_add_node(db_, ns, id.c_str(), type, nullptr); };
  };
  auto add_edge = [&](const char* ns, const char* from, const char* type, std::string to,
                      const char* props) -> Call {
    return [=, this] { return lirndb_graph_add_edge(db_, ns, from, type, to.c_str(), props); };
  };
  auto add_version = [&](const char* ns, const char* from, const char* type, const char* to,
                         const char* props) -> Call {
    return [=, this] {
      // The start is fixed at 10, which gives the last part of the key that version_10 spells in
      // hexadecimal.
      return lirndb_add_temporal_edge(db_, ns, TemporalEdgeArgs{from, type, to, 10, 0, props});
    };
  };
  // A record another feature wrote (or a host's own), stored as it is.
  auto plant = [&](std::string key, std::string value) -> Call {
    return [=, this] {
      // Writes the bytes with no check of what the key already holds, and returns 0 so that it
      // fits the table beside the real calls.
      put_committed(key, value);
      return 0;
    };
  };
  auto create = [&](const char* ns, const char* name) -> Call {
    return [=, this] { return lirndb_collection_create(db_, ns, name, 2, 0); };
  };
  auto insert = [&](const char* ns, const char* name, const char* id) -> Call {
    return [=, this] { return lirndb_collection_insert(db_, ns, name, id, v, 2, nullptr); };
  };
  const std::string version_10 = "000000000000000a";
  struct Case {
    const char* what;
    Call first;
    Call second;
  };
  // The first pair, traced: (a/b, t, z) and (a, b/t, z) both give _graph/g1/edges/a/b/t/z. In the
  // same way node x of namespace a/nodes and node nodes/x of namespace a both give
  // _graph/a/nodes/nodes/x. Most cases use a namespace of their own, so that they do not disturb
  // each other.
  const Case cases[] = {
      {"edges split at from/type", add_edge("g1", "a/b", "t", "z", R"({"n":1})"),
       add_edge("g1", "a", "b/t", "z", R"({"n":2})")},
      {"edges split at type/to", add_edge("g2", "a", "b/t", "z", R"({"n":2})"),
       add_edge("g2", "a", "b", "t/z", R"({"n":3})")},
      {"nodes split at namespace/id", add_node("a/nodes", "x", "t1"),
       add_node("a", "nodes/x", "t2")},
      {"versions split at from/type", add_version("g3", "x/f", "t", "z", nullptr),
       add_version("g3", "x", "f/t", "z", R"({"n":2})")},
      {"versions split at type/to", add_version("g4", "x", "f", "t/z", nullptr),
       add_version("g4", "x", "f/t", "z", nullptr)},
      {"node, then an edge", add_node("g5", "x/edges/a/t/z", "t1"),
       add_edge("g5/nodes/x", "a", "t", "z", nullptr)},
      {"edge, then a node", add_edge("g6/nodes/x", "a", "t", "z", nullptr),
       add_node("g6", "x/edges/a/t/z", "t1")},
      {"version, then an edge", add_version("g7/edges/a", "f", "t", "z", nullptr),
       add_edge("g7", "a", "temporal", "f/t/z/" + version_10, nullptr)},
      {"edge, then a version", add_edge("g8", "a", "temporal", "f/t/z/" + version_10, nullptr),
       add_version("g8/edges/a", "f", "t", "z", nullptr)},
      {"node, then a version", add_node("g9", "x/temporal/f/t/z/" + version_10, "t1"),
       add_version("g9/nodes/x", "f", "t", "z", nullptr)},
      // Collection "nodes" of namespace "_graph" keeps its documents at
      // "_graph/collections/nodes/meta/{hex}", node "meta/{hex}" of graph
      // namespace "collections".
      {"collection document, then a node",
       plant("_graph/collections/nodes/meta/" + doc_d, R"({"id":"d","metadata":{}})"),
       add_node("collections", "meta/" + doc_d, "t1")},
      {"node, then a document in _graph", add_node("collections", "meta/" + doc_e, "t1"),
       insert("_graph", "nodes", "e")},
      {"node, then a document in a namespace under _graph/",
       add_node("g10", "x/collections/n/meta/" + doc_d, "t1"),
       insert("_graph/g10/nodes/x", "n", "d")},
      // The configuration of collection "0123456789abcdef" in namespace
      // "_cache" would be an entry of cache "_collections".
      {"cache entry, then a collection in _cache",
       plant("_cache/_collections/0123456789abcdef",
             R"({"key":"k","value":"v","embedding":[1,0],"expires_at":0})"),
       create("_cache", "0123456789abcdef")},
      {"trace, then a collection in _traces",
       plant("_traces/_collections/n", R"({"trace_id":"_collections/n"})"), create("_traces", "n")},
      {"setting, then a collection in _config", plant("_config/compression", "1"),
       create("_config", "compression")},
      {"namespace, then a collection in _namespaces",
       [this] { return lirndb_namespace_create(db_, "alpha"); }, create("_namespaces", "alpha")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.first(), 0);
    // A copy of the whole database, not just of the shared key, so that a refused call which had
    // left some other record behind would show up too.
    const auto before = read_all(db_);
    EXPECT_EQ(c.second(), -1);
    EXPECT_EQ(read_all(db_), before);
    // The first record's own ids still rewrite it.
    EXPECT_EQ(c.first(), 0);
  }
  // The readers show the first records only.
  size_t n = 0;
  char* text = lirndb_graph_get_neighbors(db_, "g1", "a/b", 0, nullptr, &n);
  auto g1 = take_sized_text(text, n);
  ASSERT_TRUE(g1);
  // The edge written first carries n = 1 and the refused one n = 2, so the value tells whose
  // record is at the key. Asked for a, the reader finds that key under its prefix but must not
  // claim the edge as its own.
  EXPECT_EQ(json::parse(*g1)["neighbors"][0]["edge"]["properties"], json({{"n", 1}}));
  text = lirndb_graph_get_neighbors(db_, "g1", "a", 0, nullptr, &n);
  EXPECT_EQ(take_sized_text(text, n), R"({"neighbors":[]})");
  text = lirndb_query_temporal_graph(db_, "g3", "x/f", 0, 10, 0, 0, nullptr, &n);
  auto g3 = take_sized_text(text, n);
  ASSERT_TRUE(g3);
  EXPECT_EQ(json::parse(*g3).size(), 1u);
}

// A deletion removes a record only when it is one of its kind holding the
// ids asked for; another record at that key, or among the keys a node's
// deletion clears, stays, and the call answers as for an absent record.
TEST_F(Graph, DeletionsRemoveOnlyTheRecordsTheyName) {
  using lirndb_storage::ffi::doc_id_hex;
  using lirndb_storage::ffi::edge_record;
  using lirndb_storage::ffi::hash_id_to_u128;
  using lirndb_storage::ffi::temporal_record;
  const std::string doc = doc_id_hex(hash_id_to_u128("d"));
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::function<int32_t()> deletion;
    // What the call returns when there is nothing for it to remove: 0 from the two deletions, 1
    // from lirndb_end_temporal_edge.
    int32_t want;
  };
  const Case cases[] = {
      {"edge (a/b, e, z) by (a, b/e, z)", [&] { edge("a/b", "z"); },
       [&] { return lirndb_graph_delete_edge(db_, "g", "a", "b/e", "z"); }, 0},
      {"node x of a/nodes by node nodes/x of a", [&] { node("x", nullptr, "a/nodes"); },
       [&] { return lirndb_graph_delete_node(db_, "a", "nodes/x"); }, 0},
      {"an edge at the node's key", [&] { edge("a", "z", "t", nullptr, "h1/nodes/x"); },
       [&] { return lirndb_graph_delete_node(db_, "h1", "x/edges/a/t/z"); }, 0},
      {"a node at the edge's key", [&] { node("x/edges/a/t/z", nullptr, "h2"); },
       [&] { return lirndb_graph_delete_edge(db_, "h2/nodes/x", "a", "t", "z"); }, 0},
      {"a version at the edge's key, its ids the edge's",
       [&] { put_committed("_graph/h3/edges/a/t/z", temporal_record("a", "t", "z", 1, 0, "{}")); },
       [&] { return lirndb_graph_delete_edge(db_, "h3", "a", "t", "z"); }, 0},
      {"a collection document at the node's key",
       [&] {
         put_committed("_graph/collections/nodes/meta/" + doc, R"({"id":"d","metadata":{}})");
       },
       [&] { return lirndb_graph_delete_node(db_, "collections", ("meta/" + doc).c_str()); }, 0},
      {"records of other kinds where the node's edges and versions lie",
       [&] {
         // The ids in both records are those of x, so comparing ids is not enough to spare them:
         // one is a version at an edge's key, the other an edge at a version's key, and only the
         // kind tells them apart.
         put_committed("_graph/h4/edges/x/t/z", temporal_record("x", "t", "z", 1, 0, "{}"));
         put_committed("_graph/h4/temporal/x/t/z/0000000000000001",
                       edge_record("x", "t", "z", "{}"));
       },
       [&] { return lirndb_graph_delete_node(db_, "h4", "x"); }, 0},
      {"end of (x, f/t, z) by the version of (x/f, t, z)",
       [&] {
         // A fatal assertion returns without a value, so it can stand only in a function returning
         // void; that is why setup has that type.
         ASSERT_EQ(
             lirndb_add_temporal_edge(db_, "h5", TemporalEdgeArgs{"x/f", "t", "z", 10, 0, nullptr}),
             0);
       },
       [&] { return lirndb_end_temporal_edge(db_, "h5", "x", "f/t", "z"); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    // Taken after the setup, since the records of earlier cases are still in the database and are
    // part of what must not change.
    const auto before = read_all(db_);
    EXPECT_EQ(c.deletion(), c.want);
    EXPECT_EQ(read_all(db_), before);
  }
  // Asked for by its own ids, each is deleted.
  EXPECT_EQ(lirndb_graph_delete_edge(db_, "g", "a/b", "e", "z"), 0);
  EXPECT_EQ(stored("_graph/g/edges/a/b/e/z"), std::nullopt);
  EXPECT_EQ(lirndb_graph_delete_node(db_, "a/nodes", "x"), 0);
  EXPECT_EQ(stored("_graph/a/nodes/nodes/x"), std::nullopt);
}

TEST_F(Graph, FailedWritesAndDeletionsAbortAndChangeNothing) {
  node("n");
  edge("n", "m");
  // Another transaction holds an uncommitted version of the keys.
  TxnHandle other = lirndb_begin_txn(db_);
  const std::string edge_key = "_graph/g/edges/n/e/m";
  // Left uncommitted on purpose: while this transaction is open, another write to the same key
  // conflicts with it.
  ASSERT_EQ(lirndb_put(db_, other, bytes(edge_key), edge_key.size(), bytes("x"), 1), 0);
  const uint64_t aborted = counters().transactions_aborted;

  EXPECT_EQ(lirndb_graph_add_edge(db_, "g", "n", "e", "m", "{}"), -1);
  EXPECT_EQ(lirndb_graph_delete_edge(db_, "g", "n", "e", "m"), -1);
  // The held key is that of an edge of n, not of the node itself, so the conflict comes from
  // clearing the edges. The deletion must then fail as a whole and not leave the node gone with
  // its edge still there.
  EXPECT_EQ(lirndb_graph_delete_node(db_, "g", "n"), -1);
  // One abort for each of the three failed calls. The helper stored() ends its transactions with a
  // commit, so it does not move this counter.
  EXPECT_EQ(counters().transactions_aborted, aborted + 3);
  EXPECT_TRUE(stored("_graph/g/nodes/n"));  // the node's deletion was taken back

  const std::string tkey = "_graph/g/temporal/n/e/m/0000000000000005";
  // The version is committed before the other transaction writes to its key; the other way round
  // this add would already fail.
  ASSERT_EQ(lirndb_add_temporal_edge(db_, "g", TemporalEdgeArgs{"n", "e", "m", 5, 0, nullptr}), 0);
  ASSERT_EQ(lirndb_put(db_, other, bytes(tkey), tkey.size(), bytes("x"), 1), 0);
  EXPECT_EQ(lirndb_add_temporal_edge(db_, "g", TemporalEdgeArgs{"n", "e", "m", 5, 0, nullptr}), -1);
  // Ending a version rewrites its record with an end time, so it meets the same conflict as adding
  // it again.
  EXPECT_EQ(lirndb_end_temporal_edge(db_, "g", "n", "e", "m"), -1);
  EXPECT_EQ(counters().transactions_aborted, aborted + 5);
  ASSERT_EQ(lirndb_abort(db_, other), 0);
  // The same call succeeds once the other transaction is gone, so the conflict alone was the
  // reason for the failure above. It also shows that the version was still open.
  EXPECT_EQ(lirndb_end_temporal_edge(db_, "g", "n", "e", "m"), 0);
}

TEST_F(Graph, BadArgumentsFailBeforeAnyTransaction) {
  // The byte 0xff does not occur in UTF-8, so this stands for text that is not valid.
  const char* bad = "\xff";
  size_t n = 0;
  const TemporalEdgeArgs ok{"a", "t", "b", 0, 0, nullptr};
  // Returns a copy of the arguments with one pointer replaced: 0 is from_id, 1 edge_type, 2 to_id
  // and any other number properties. The struct is taken by value, so ok stays usable for the next
  // line of the table.
  auto with = [](TemporalEdgeArgs a, int field, const char* v) {
    (field == 0 ? a.from_id : field == 1 ? a.edge_type : field == 2 ? a.to_id : a.properties) = v;
    return a;
  };
  // Each entry answers whether its call failed in its own way: -1 from the calls that return a
  // status, NULL from those that return a text. The entries without a length pointer check that
  // the pointer itself is required.
  const std::function<bool()> fails[] = {
      [&] { return lirndb_graph_add_node(nullptr, "g", "a", "t", nullptr) == -1; },
      [&] { return lirndb_graph_add_node(db_, nullptr, "a", "t", nullptr) == -1; },
      [&] { return lirndb_graph_add_node(db_, "g", nullptr, "t", nullptr) == -1; },
      [&] { return lirndb_graph_add_node(db_, "g", "a", nullptr, nullptr) == -1; },
      [&] { return lirndb_graph_add_node(db_, "g", "a", "t", bad) == -1; },
      [&] { return lirndb_graph_add_node(db_, bad, "a", "t", nullptr) == -1; },
      [&] { return lirndb_graph_add_edge(db_, "g", "a", "t", nullptr, nullptr) == -1; },
      [&] { return lirndb_graph_add_edge(db_, "g", "a", bad, "b", nullptr) == -1; },
      [&] { return lirndb_graph_add_edge(db_, "g", "a", "t", "b", bad) == -1; },
      [&] { return lirndb_graph_delete_edge(db_, "g", "a", nullptr, "b") == -1; },
      [&] { return lirndb_graph_delete_edge(db_, "g", "a", "t", bad) == -1; },
      [&] { return lirndb_graph_delete_node(db_, "g", nullptr) == -1; },
      [&] { return lirndb_graph_delete_node(db_, bad, "a") == -1; },
      [&] { return lirndb_graph_get_neighbors(db_, "g", "a", 0, nullptr, nullptr) == nullptr; },
      [&] { return lirndb_graph_get_neighbors(db_, "g", bad, 0, nullptr, &n) == nullptr; },
      [&] { return lirndb_graph_traverse(db_, nullptr, "a", 1, 0, &n) == nullptr; },
      [&] { return lirndb_graph_traverse(db_, "g", bad, 1, 0, &n) == nullptr; },
      [&] { return lirndb_graph_find_path(db_, "g", "a", nullptr, 1, &n) == nullptr; },
      [&] { return lirndb_graph_find_path(nullptr, "g", "a", "b", 1, &n) == nullptr; },
      [&] { return lirndb_add_temporal_edge(nullptr, "g", ok) == -1; },
      [&] { return lirndb_add_temporal_edge(db_, nullptr, ok) == -1; },
      [&] { return lirndb_add_temporal_edge(db_, "g", with(ok, 0, nullptr)) == -1; },
      [&] { return lirndb_add_temporal_edge(db_, "g", with(ok, 2, nullptr)) == -1; },
      [&] { return lirndb_add_temporal_edge(db_, "g", with(ok, 1, bad)) == -1; },
      [&] { return lirndb_add_temporal_edge(db_, "g", with(ok, 3, bad)) == -1; },
      [&] { return lirndb_end_temporal_edge(db_, "g", "a", "t", nullptr) == -1; },
      [&] { return lirndb_end_temporal_edge(db_, "g", bad, "t", "b") == -1; },
      [&] {
        return lirndb_query_temporal_graph(db_, "g", "a", 0, 0, 0, 0, nullptr, nullptr) == nullptr;
      },
      [&] {
        return lirndb_query_temporal_graph(db_, "g", nullptr, 0, 0, 0, 0, nullptr, &n) == nullptr;
      },
      [&] { return lirndb_query_temporal_graph(db_, "g", "a", 0, 0, 0, 0, bad, &n) == nullptr; },
  };
  for (size_t i = 0; i < std::size(fails); ++i) {
    // The entries have no names, so the index in the trace is what leads to the failing one.
    SCOPED_TRACE(i);
    EXPECT_TRUE(fails[i]());
  }
  // Absolute zeros, since the database is fresh and nothing in this test succeeds. A check moved
  // behind the start of a transaction would be caught here even if the call still returned its
  // error.
  EXPECT_EQ(counters().transactions_started, 0u);
  EXPECT_EQ(counters().bytes_written, 0u);
}

TEST_F(Graph, Neighbors) {
  edge("a", "b", "knows");
  edge("a", "c", "likes");
  edge("a", "a", "self");
  edge("c", "a", "knows");
  edge("x", "ab", "knows");  // ends at "ab", not at "a"
  edge("a/b", "a", "knows");
  struct Case {
    uint8_t dir;
    const char* type;
    Strings want;
  };
  // The lists are in key order. Outgoing, the types sort as knows, likes, self. Incoming, the keys
  // begin a/b/knows, a/self and c/knows, so a/b comes before a. With direction 2 the outgoing
  // edges come first, and the loop from a to a is listed once on each side. The filter "kn"
  // matches nothing, so types are compared whole and not as prefixes.
  const Case cases[] = {
      {0, nullptr, {"o:b:knows", "o:c:likes", "o:a:self"}},
      {1, nullptr, {"i:a/b:knows", "i:a:self", "i:c:knows"}},
      {2, nullptr, {"o:b:knows", "o:c:likes", "o:a:self", "i:a/b:knows", "i:a:self", "i:c:knows"}},
      {7, nullptr, {}},
      {0, "knows", {"o:b:knows"}},
      {1, "knows", {"i:a/b:knows", "i:c:knows"}},
      {2, "kn", {}},
      {2, "none", {}},
      {0, "\xff", {"o:b:knows", "o:c:likes", "o:a:self"}},  // not UTF-8: no filter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dir) + (c.type ? c.type : "(null)"));
    auto text = neighbors("a", c.dir, c.type);
    ASSERT_TRUE(text);
    EXPECT_EQ(neighbor_names(*text), c.want);
  }
  // An unknown direction is answered with an empty list, which a host can parse like any other
  // answer.
  EXPECT_EQ(neighbors("a", 7), R"({"neighbors":[]})");
  EXPECT_EQ(
      neighbors("b", 1),
      R"({"neighbors":[{"node_id":"a","direction":"incoming","edge":{"from_id":"a","edge_type":"knows","to_id":"b","properties":{}}}]})");
  // Escaped ids stand escaped in the answer, so it parses.
  edge("q\"", "a", "t");
  EXPECT_EQ(neighbor_names(*neighbors("q\"", 0)), Strings{"o:a:t"});
  EXPECT_EQ(neighbor_names(*neighbors("a", 1, "t")), Strings{"i:q\":t"});
  // A stored record holding a NUL byte (inside its properties, which are
  // then no JSON) is answered with null properties.
  const std::string key = "_graph/g/edges/z/e/y";
  // The NUL is added as a string of length 1, because appending a literal would stop before it.
  // The key-value write takes a length and so stores the record whole.
  put_committed(key, std::string(R"({"from_id":"z","edge_type":"e","to_id":"y","properties":")") +
                         std::string("\0", 1) + "\"}");
  EXPECT_EQ(
      neighbors("z", 0),
      R"({"neighbors":[{"node_id":"y","direction":"outgoing","edge":{"from_id":"z","edge_type":"e","to_id":"y","properties":null}}]})");
}

TEST_F(Graph, TraversalWorkedExamples) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> edges;
    // Stored apart from the edges, because an edge can name ids that have no node record; such an
    // id is followed but not listed.
    Strings nodes_stored;
    std::string start;
    // A node at the limit still has its edges listed but they are not followed: with depth 0 from
    // x the answer holds node x alone, together with x>y and x>z.
    uint64_t depth;
    uint8_t order;
    Strings want_nodes;
    Strings want_edges;
  };
  // The first two cases differ only in the order. Breadth-first visits y before z; depth-first
  // takes the neighbour found last, z, and comes to y afterwards. In the depth-first case with w,
  // the second expansion of w adds v but does not list w>v a second time.
  const Case cases[] = {
      {{{"x", "y"}, {"x", "z"}, {"y", "z"}},
       {"x", "y", "z"},
       "x",
       5,
       0,
       {"x", "y", "z"},
       {"x>y", "x>z", "y>z"}},
      {{{"x", "y"}, {"x", "z"}, {"y", "z"}},
       {"x", "y", "z"},
       "x",
       5,
       1,
       {"x", "z", "y"},
       {"x>y", "x>z", "y>z"}},
      {{{"x", "y"}, {"x", "z"}, {"y", "z"}}, {"x", "y", "z"}, "x", 0, 0, {"x"}, {"x>y", "x>z"}},
      {{}, {"x"}, "x", 3, 0, {"x"}, {}},
      // No node record for the start: no node listed, its edges followed.
      {{{"x", "y"}}, {"y"}, "x", 3, 0, {"y"}, {"x>y"}},
      {{{"x", "y"}, {"y", "x"}}, {"x", "y"}, "x", 9, 0, {"x", "y"}, {"x>y", "y>x"}},
      // Depth-first first reaches w over z at depth 2; reached again at depth
      // 1 it is expanded again, so v (depth 2) is visited.
      {{{"x", "w"}, {"x", "z"}, {"z", "w"}, {"w", "v"}},
       {"v", "w", "x", "z"},
       "x",
       2,
       1,
       {"x", "z", "w", "v"},
       {"x>w", "x>z", "z>w", "w>v"}},
      {{{"x", "w"}, {"x", "z"}, {"z", "w"}, {"w", "v"}},
       {"v", "w", "x", "z"},
       "x",
       2,
       0,
       {"x", "w", "z", "v"},
       {"x>w", "x>z", "w>v", "z>w"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(round);
    char buf[16];
    // All cases share namespace g, so each gets ids with a prefix of its own: x becomes r0/x in
    // the first and r1/x in the second, and the graphs do not touch.
    std::snprintf(buf, sizeof buf, "r%d/", round++);
    const std::string p = buf;
    for (const auto& [f, t] : c.edges) edge(p + f, p + t);
    for (const std::string& n : c.nodes_stored) node(p + n);
    auto text = traverse(p + c.start, c.depth, c.order);
    ASSERT_TRUE(text);
    const json j = json::parse(*text);
    Strings want_nodes, want_edges;
    for (const std::string& n : c.want_nodes) want_nodes.push_back(p + n);
    for (const std::string& e : c.want_edges) {
      // The expected names are written without the prefix, so it has to go in front of both ends:
      // x>y becomes r0/x>r0/y. This relies on no id in the table containing >.
      want_edges.push_back(p + e.substr(0, e.find('>')) + ">" + p + e.substr(e.find('>') + 1));
    }
    // Compared as lists, so the order of the visit is part of what is checked.
    EXPECT_EQ(node_ids(j.at("nodes")), want_nodes);
    EXPECT_EQ(edge_names(j.at("edges")), want_edges);
  }
}

TEST_F(Graph, FindPathWorkedExamples) {
  edge("x", "y");
  edge("y", "z");
  edge("y", "x");
  // The empty string is an id like any other. A search that used "" as its mark for "no
  // predecessor" would lose the path from p to q that runs through it.
  edge("p", "");
  edge("", "q");
  struct Case {
    std::string from, to;
    uint64_t depth;
    std::optional<Strings> path;
  };
  // The depth is the largest number of edges allowed: x to z takes two, so 2 finds the path and 1
  // does not. From a node to itself the path is that node with no edges, even at depth 0. No node
  // records are stored in this test, so the search needs none.
  const Case cases[] = {
      {"x", "x", 0, Strings{"x"}},
      {"x", "z", 2, Strings{"x", "y", "z"}},
      {"x", "z", 1, std::nullopt},
      {"z", "x", 9, std::nullopt},
      {"y", "x", 1, Strings{"y", "x"}},
      {"p", "q", 2, Strings{"p", "", "q"}},  // through the node ""
      {"", "q", 1, Strings{"", "q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + "->" + c.to);
    auto text = path(c.from, c.to, c.depth);
    // Fatal, because both optionals are read below and may be empty only together.
    ASSERT_EQ(text.has_value(), c.path.has_value());
    if (!text) continue;
    const json j = json::parse(*text);
    EXPECT_EQ(j.at("path").get<Strings>(), *c.path);
    Strings want_edges;
    // Pairs each id with the next one; a path of a single id gives no pairs and so expects no
    // edges.
    for (size_t i = 0; i + 1 < c.path->size(); ++i) {
      want_edges.push_back((*c.path)[i] + ">" + (*c.path)[i + 1]);
    }
    EXPECT_EQ(edge_names(j.at("edges")), want_edges);
  }
  EXPECT_EQ(
      path("x", "y", 1),
      R"({"path":["x","y"],"edges":[{"from_id":"x","edge_type":"e","to_id":"y","properties":{}}]})");
}

// Random directed graphs whose ids are prefixes of one another, against a
// plain BFS over the same edges.
TEST_F(Graph, RandomGraphsAgainstReferenceBfs) {
  // The graph is built from 300 nodes and 1500 edges, each added in a commit of its own.
  reopen_unsynced();
  // A fixed seed, and plain remainders instead of the library's distributions: the standard fixes
  // the numbers of mt19937 but not what a distribution makes of them, so the graph is the same on
  // each platform.
  std::mt19937 rng(21);
  Strings ids = {"", "a", "a/b", "ab", "a/b/c", "b"};
  {
    std::set<std::string> seen(ids.begin(), ids.end());
    // The slash makes ids that run into one another in the keys, and the quote has to be escaped
    // in the records. No letter here occurs in a type, so a key can be split into from, type and
    // to in just one way; otherwise two different edges could share a key and an add would be
    // refused.
    const char alphabet[] = {'a', 'b', '/', '"'};
    // Ends because there are enough strings to draw from: lengths 1 to 5 over four characters give
    // 4 + 16 + 64 + 256 + 1024 = 1364. Duplicates are dropped by the set.
    while (ids.size() < 300) {
      std::string s;
      const int len = 1 + static_cast<int>(rng() % 5);
      for (int i = 0; i < len; ++i) s += alphabet[rng() % 4];
      if (seen.insert(s).second) ids.push_back(s);
    }
  }
  // kn is the beginning of knows, so the types are prefixes of one another as the ids are.
  const char* types[] = {"knows", "kn", "likes"};
  std::map<std::string, std::set<std::string>> out;  // reference adjacency
  // Each edge with its type, once. Drawing the same three again overwrites the stored record, and
  // the set likewise keeps just one. The map above leaves the types out, as distances do not
  // depend on them.
  std::set<std::tuple<std::string, std::string, std::string>> all;
  for (const std::string& id : ids) node(id);
  for (int i = 0; i < 1500; ++i) {
    const std::string& f = ids[rng() % ids.size()];
    const std::string& t = ids[rng() % ids.size()];
    const char* ty = types[rng() % 3];
    edge(f, t, ty);
    out[f].insert(t);
    all.emplace(f, ty, t);
  }
  // Number of edges from the start to each node that can be reached. emplace keeps the first
  // distance found, which in a breadth-first walk is the shortest, and only a newly found node
  // enters the queue. A node missing from the map cannot be reached.
  auto distances = [&](const std::string& from) {
    std::map<std::string, uint64_t> d{{from, 0}};
    std::deque<std::string> q{from};
    while (!q.empty()) {
      std::string u = q.front();
      q.pop_front();
      for (const std::string& v : out[u]) {
        if (d.emplace(v, d[u] + 1).second) q.push_back(v);
      }
    }
    return d;
  };
  for (int round = 0; round < 60; ++round) {
    const std::string& from = ids[rng() % ids.size()];
    const uint64_t depth = rng() % 6;
    const auto dist = distances(from);
    SCOPED_TRACE("from '" + from + "' depth " + std::to_string(depth));

    std::set<std::string> want_nodes;
    std::multiset<std::string> want_edges;
    // The expected answer: the nodes within the depth and the edges that start at them, including
    // those of the nodes at the limit, whose targets may lie one step beyond it. A multiset keeps
    // f>t twice when two types join the same pair.
    for (const auto& [id, d] : dist) {
      if (d > depth) continue;
      want_nodes.insert(id);
      for (const auto& [f, ty, t] : all) {
        if (f == id) want_edges.insert(f + ">" + t);
      }
    }
    // Both orders must find the same nodes and edges, so the order of the lists is left out of the
    // comparison here.
    for (uint8_t order : {0, 1}) {
      auto text = traverse(from, depth, order);
      ASSERT_TRUE(text);
      const json j = json::parse(*text);
      const Strings nodes = node_ids(j.at("nodes"));
      EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()), want_nodes) << int(order);
      // The set above hides an id that is listed twice; the count shows it.
      EXPECT_EQ(nodes.size(), want_nodes.size());
      const Strings edges = edge_names(j.at("edges"));
      EXPECT_EQ(std::multiset<std::string>(edges.begin(), edges.end()), want_edges) << int(order);
    }

    for (int k = 0; k < 5; ++k) {
      const std::string& to = ids[rng() % ids.size()];
      auto text = path(from, to, depth);
      auto it = dist.find(to);
      // A path is due exactly when the shortest distance fits into the depth, which includes from
      // and to being the same node, at distance 0.
      const bool reachable = it != dist.end() && it->second <= depth;
      ASSERT_EQ(text.has_value(), reachable) << "to '" << to << "'";
      if (!text) continue;
      const json j = json::parse(*text);
      const Strings p = j.at("path").get<Strings>();
      const json& es = j.at("edges");
      // A path of d edges has d + 1 nodes. Checking the length against the reference distance is
      // what proves that the path is a shortest one.
      ASSERT_EQ(p.size(), it->second + 1);
      ASSERT_EQ(es.size(), it->second);
      EXPECT_EQ(p.front(), from);
      EXPECT_EQ(p.back(), to);
      // Several shortest paths may exist, so no particular one is expected. Instead each edge must
      // lead from one id of the path to the next and be, with its type, one of the edges that were
      // added.
      for (size_t i = 0; i < es.size(); ++i) {
        EXPECT_EQ(es[i].at("from_id"), p[i]);
        EXPECT_EQ(es[i].at("to_id"), p[i + 1]);
        EXPECT_TRUE(all.count({p[i], es[i].at("edge_type").get<std::string>(), p[i + 1]}));
      }
    }
  }
}

}  // namespace
}  // namespace lirndb_test

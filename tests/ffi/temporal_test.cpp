// Temporal edges through their exports: version keys, ending open versions
// of exactly one edge, the query modes (worked tables and random intervals
// against a reference predicate).
#include <cstdint>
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
#include "lirndb-storage/src/ffi/temporal.h"

namespace lirndb_test {
namespace {

using nlohmann::json;

// Drives the temporal-edge exports on the fixture's database handle and checks what they store and
// return. The helpers fix the graph to "g": a test writes versions with add, closes them with end
// and reads them back as JSON with query, which spans cuts down to start and end pairs for short
// expected tables. A valid_until of 0 marks a version that is still open, and an interval takes in
// its start but not its end. Some tests also read the raw record or the transaction counters, to
// pin the key layout and the point at which bad input is refused.
class Temporal : public FfiDb {
 protected:
  // The tests expect 0 for a stored version and -1 for a refused one. A vu of 0 leaves the version
  // open, and leaving out props passes null, which the export accepts.
  int32_t add(const char* from, const char* type, const char* to, uint64_t vf, uint64_t vu,
              const char* props = nullptr) {
    return lirndb_add_temporal_edge(db_, "g", TemporalEdgeArgs{from, type, to, vf, vu, props});
  }
  // The tests expect 0 when an open version was closed and 1 when the edge had none to close.
  int32_t end(const char* from, const char* type, const char* to) {
    return lirndb_end_temporal_edge(db_, "g", from, type, to);
  }
  // The query's records, or nullopt for NULL.
  std::optional<json> query(const char* node, uint8_t mode, uint64_t t, uint64_t start,
                            uint64_t stop, const char* type = nullptr) {
    size_t n = 0;
    char* p = lirndb_query_temporal_graph(db_, "g", node, mode, t, start, stop, type, &n);
    if (p == nullptr) return std::nullopt;
    // The reply is read by its reported length. The string copies the bytes and the parsed value
    // owns its data, so the library's buffer can be freed before returning.
    json j = json::parse(std::string(p, n));
    lirndb_free_string(p);
    return j;
  }
};

// (valid_from, valid_until) of each returned record.
std::vector<std::pair<uint64_t, uint64_t>> spans(const json& records) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // at() throws on a missing field, so an incomplete record fails the test instead of reading as
  // zero.
  for (const json& r : records) out.emplace_back(r.at("valid_from"), r.at("valid_until"));
  return out;
}

TEST_F(Temporal, VersionsAreKeyedByTheirStart) {
  // Both adds start at 255 and so share one key: the second replaces the end and the properties of
  // the first instead of adding a version.
  ASSERT_EQ(add("a", "t", "b", 255, 0, R"({"v":1})"), 0);
  ASSERT_EQ(add("a", "t", "b", 255, 300, R"({"v":2})"), 0);
  // 255 is ff, padded to 16 hex digits. The fixed width makes key order follow numeric order;
  // unpadded, 1000 (3e8) would sort before 100 (64).
  EXPECT_EQ(
      stored("_graph/g/temporal/a/t/b/00000000000000ff"),
      R"({"from_id":"a","edge_type":"t","to_id":"b","valid_from":255,"valid_until":300,"properties":{"v":2}})");
  // Mode 1 with the widest window serves in these tests to list a node's versions, open ones
  // included.
  EXPECT_EQ(spans(*query("a", 1, 0, 0, UINT64_MAX)),
            (std::vector<std::pair<uint64_t, uint64_t>>{{255, 300}}));
}

TEST_F(Temporal, EndClosesOnlyTheOpenVersionsOfExactlyThatEdge) {
  // Properties that hold the open marker themselves are left as they were.
  const char* tricky = R"({"valid_until":0,"note":"x"})";
  ASSERT_EQ(add("a", "t", "b", 100, 0, tricky), 0);
  // This version already has an end, 80, which closing the edge must not move.
  ASSERT_EQ(add("a", "t", "b", 50, 80), 0);
  // Versions whose keys lie under the prefix of (a, t, b) but are not its
  // own: target "b/c"; and under the prefix of (a, t, b/c), type "t/b" with
  // target "c".
  ASSERT_EQ(add("a", "t", "b/c", 10, 0), 0);
  // Its path reads a/t/b/c just like the edge above, so the different starts, 10 and 20, are what
  // keep the two keys apart.
  ASSERT_EQ(add("a", "t/b", "c", 20, 0), 0);

  struct Step {
    const char* from;
    const char* type;
    const char* to;
    int32_t want;
  };
  // The order matters: the second step gets 1 only because the first has already closed the open
  // version.
  const Step steps[] = {
      {"a", "t", "b", 0},  // one open, one closed: the open one ends
      {"a", "t", "b", 1},  // again: none open
      {"a", "t", "x", 1},  // no versions at all
      {"a", "t", "b/c", 0},
  };
  // The export reads the clock itself, so the end it writes is only known to lie between this
  // reading and the one after the loop.
  const uint64_t before = lirndb_storage::ffi::now_millis();
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.from) + "/" + s.type + "/" + s.to);
    EXPECT_EQ(end(s.from, s.type, s.to), s.want);
  }
  const uint64_t after = lirndb_storage::ffi::now_millis();

  const json all = *query("a", 1, 0, 0, UINT64_MAX);
  // Still four: closing rewrites a version under its own key and adds none.
  ASSERT_EQ(all.size(), 4u);
  // The bar keeps edges apart that a slash would merge: t|b/c and t/b|c.
  std::map<std::string, json> by_key;
  for (const json& r : all) {
    by_key[r.at("edge_type").get<std::string>() + "|" + r.at("to_id").get<std::string>() + "|" +
           std::to_string(r.at("valid_from").get<uint64_t>())] = r;
  }
  const json& ended = by_key.at("t|b|100");
  EXPECT_GE(ended.at("valid_until").get<uint64_t>(), before);
  EXPECT_LE(ended.at("valid_until").get<uint64_t>(), after);
  // A change made to the wrong "valid_until":0, the one inside the properties, would show here.
  EXPECT_EQ(ended.at("properties"), json::parse(tricky));
  EXPECT_EQ(by_key.at("t|b|50").at("valid_until"), 80);
  EXPECT_GE(by_key.at("t|b/c|10").at("valid_until").get<uint64_t>(), before);
  // No step named this edge, so it stays open although its key lies under prefixes that were
  // searched.
  EXPECT_EQ(by_key.at("t/b|c|20").at("valid_until"), 0);
}

// No version is stored ending before it starts: the add refuses such an
// interval, and ending a version whose start lies in the future closes it
// at its start.
TEST_F(Temporal, NoIntervalEndsBeforeItStarts) {
  struct Case {
    uint64_t from, until;
    int32_t want;
  };
  // An end of 0 means open and is exempt from the order check, so {10, 0} is accepted although 0
  // is less than 10.
  const Case adds[] = {
      {10, 5, -1}, {UINT64_MAX, 1, -1}, {10, 10, 0},  // empty, but not reversed
      {10, 11, 0}, {10, 0, 0},                        // open
  };
  for (const Case& c : adds) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.until));
    const uint64_t started = counters().transactions_started;
    EXPECT_EQ(add("a", "t", "b", c.from, c.until), c.want);
    // A reversed interval must be refused before a transaction begins, so the counter may not
    // move.
    if (c.want != 0) {
      EXPECT_EQ(counters().transactions_started, started);
    }
  }
  EXPECT_EQ(spans(*query("a", 1, 0, 0, UINT64_MAX)),
            (std::vector<std::pair<uint64_t, uint64_t>>{{10, 0}}));  // one start, last wins

  // A billion milliseconds is over eleven days, so the clock cannot reach this start while the
  // test runs.
  const uint64_t future = lirndb_storage::ffi::now_millis() + 1000000000;
  ASSERT_EQ(add("a", "t", "c", future, 0), 0);
  // The edge now has two open versions, and a single end call must close both, each at its own
  // time.
  ASSERT_EQ(add("a", "t", "c", 100, 0), 0);
  const uint64_t before = lirndb_storage::ffi::now_millis();
  EXPECT_EQ(end("a", "t", "c"), 0);
  const uint64_t after = lirndb_storage::ffi::now_millis();
  auto versions = query("a", 1, 0, 0, UINT64_MAX, "t");
  ASSERT_TRUE(versions);
  std::map<uint64_t, uint64_t> until;
  for (const json& r : *versions) {
    if (r.at("to_id") == "c") until[r.at("valid_from")] = r.at("valid_until");
  }
  ASSERT_EQ(until.size(), 2u);
  // Closing at the current time would put the end before the start, so the later of the two is
  // expected.
  EXPECT_EQ(until.at(future), future);
  EXPECT_GE(until.at(100), before);
  EXPECT_LE(until.at(100), after);
  // The future version, closed where it starts, holds at no time.
  EXPECT_EQ(spans(*query("a", 0, future, 0, 0, "t")),
            (std::vector<std::pair<uint64_t, uint64_t>>{{10, 0}}));
}

TEST_F(Temporal, QueryModes) {
  ASSERT_EQ(add("n", "t", "x", 100, 200), 0);
  ASSERT_EQ(add("n", "t", "y", 100, 0), 0);
  ASSERT_EQ(add("n", "t", "z", 100, 201), 0);
  ASSERT_EQ(add("n", "u", "z", 299, 0), 0);
  ASSERT_EQ(add("n", "u", "x", 300, 0), 0);
  ASSERT_EQ(add("n/m", "t", "x", 0, 0), 0);  // leaves "n/m", not "n"
  // A scan for "n" that left out the separator after the node would also pick up "nn".
  ASSERT_EQ(add("nn", "t", "x", 0, 0), 0);
  using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    uint8_t mode;
    // Mode 0 looks at t alone and mode 1 at start and end alone. Mode 2 takes no time and returns
    // the open versions.
    uint64_t t, start, end;
    const char* type;
    Spans want;  // in key order: type, then target, then start
  };
  // The ends are exclusive: {100, 200} holds at 199 but not at 200. For the window from 200 to
  // 300, {100, 201} still overlaps, while {100, 200} is over and {300, 0} has not begun. Unknown
  // modes give an empty list, not NULL.
  const Case cases[] = {
      {0, 100, 0, 0, nullptr, {{100, 200}, {100, 0}, {100, 201}}},
      {0, 199, 0, 0, nullptr, {{100, 200}, {100, 0}, {100, 201}}},
      {0, 200, 0, 0, nullptr, {{100, 0}, {100, 201}}},
      {0, 99, 0, 0, nullptr, {}},
      {0, 1000000, 0, 0, nullptr, {{100, 0}, {300, 0}, {299, 0}}},
      {0, 150, 0, 0, "u", {}},
      {1, 0, 200, 300, nullptr, {{100, 0}, {100, 201}, {299, 0}}},
      {1, 0, 200, 300, "t", {{100, 0}, {100, 201}}},
      {1, 0, 0, 100, nullptr, {}},
      {2, 0, 0, 0, nullptr, {{100, 0}, {300, 0}, {299, 0}}},
      {3, 150, 0, UINT64_MAX, nullptr, {}},
      {255, 150, 0, UINT64_MAX, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " t " + std::to_string(c.t) + " [" +
                 std::to_string(c.start) + "," + std::to_string(c.end) + ")");
    auto got = query("n", c.mode, c.t, c.start, c.end, c.type);
    ASSERT_TRUE(got);
    EXPECT_EQ(spans(*got), c.want);
  }
  size_t n = 0;
  // Called directly because the helper would parse the text away; here the exact bytes of an empty
  // result count.
  char* p = lirndb_query_temporal_graph(db_, "g", "n", 3, 0, 0, 0, nullptr, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, n), "[]");
  lirndb_free_string(p);
}

TEST_F(Temporal, RandomIntervalsAgainstReferencePredicate) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(2112);
  // The names nest to test prefix handling, yet no two triples join to the same path, so the
  // tuples in ref match the stored keys one to one.
  const char* froms[] = {"a", "a/b", "ab"};
  const char* types[] = {"t", "t/x"};
  const char* tos[] = {"b", "b/c", "c"};
  // (from, type, to, valid_from) -> valid_until; the last write wins.
  std::map<std::tuple<std::string, std::string, std::string, uint64_t>, uint64_t> ref;
  for (int i = 0; i < 300; ++i) {
    const char* f = froms[rng() % 3];
    const char* ty = types[rng() % 2];
    const char* to = tos[rng() % 3];
    const uint64_t vf = rng() % 1000;
    // About a third stay open. The others end at least 1 after their start, so no add is refused
    // as reversed.
    const uint64_t vu = rng() % 3 == 0 ? 0 : vf + 1 + rng() % 300;
    ASSERT_EQ(add(f, ty, to, vf, vu), 0);
    ref[{f, ty, to, vf}] = vu;
  }
  using Key = std::tuple<std::string, std::string, uint64_t, uint64_t>;
  for (int round = 0; round < 200; ++round) {
    const std::string node = froms[rng() % 3];
    const uint8_t mode = static_cast<uint8_t>(rng() % 2);
    // Closed versions end at 1299 at the latest (999 + 1 + 299), so times up to 1399 also fall
    // after all of them.
    const uint64_t t = rng() % 1400;
    uint64_t start = rng() % 1400, stop = rng() % 1400;
    if (start > stop) std::swap(start, stop);
    // A multiset ignores order but keeps duplicates, so a version returned twice would be noticed.
    std::multiset<Key> want;
    for (const auto& [k, vu] : ref) {
      const auto& [f, ty, to, vf] = k;
      if (f != node) continue;
      // An open version compares as lasting to the top of the range, but want keeps the raw 0,
      // since that is what the record shows.
      const uint64_t until = vu == 0 ? UINT64_MAX : vu;
      const bool pick = mode == 0 ? (vf <= t && t < until) : (vf < stop && start < until);
      if (pick) want.emplace(ty, to, vf, vu);
    }
    SCOPED_TRACE(node + " mode " + std::to_string(mode));
    auto got = query(node.c_str(), mode, t, start, stop);
    ASSERT_TRUE(got);
    std::multiset<Key> have;
    for (const json& r : *got) {
      // The key leaves out the source node, so it is checked here.
      EXPECT_EQ(r.at("from_id"), node);
      have.emplace(r.at("edge_type"), r.at("to_id"), r.at("valid_from"), r.at("valid_until"));
    }
    EXPECT_EQ(have, want);
  }
}

TEST_F(Temporal, BadPropertiesLeaveNoTransaction) {
  // A lone 0xff byte is not valid UTF-8.
  EXPECT_EQ(add("a", "t", "b", 1, 0, "\xff"), -1);
  // Compared with 0 and not with an earlier reading, so this relies on nothing before it, set-up
  // included, having started a transaction.
  EXPECT_EQ(counters().transactions_started, 0u);
  EXPECT_EQ(query("a", 0, 5, 0, 0, "\xff"), std::nullopt);
  EXPECT_EQ(counters().transactions_started, 0u);
}

}  // namespace
}  // namespace lirndb_test

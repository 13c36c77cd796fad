// Namespaces through the exports: the registry, the names refused, and
// deletion of exactly the namespace's own keys.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/ffi_fixture.h"
#include "lirndb-storage/src/ffi/wall_clock.h"

namespace lirndb_test {
namespace {

class NamespacesTest : public FfiDb {
 protected:
  std::string list() {
    size_t len = 0;
    char* t = lirndb_namespace_list(db_, &len);
    EXPECT_NE(t, nullptr);
    // EXPECT does not stop the helper, so null is handled here before the text is copied. The
    // empty string returned then differs from "[]", the list of a database without namespaces.
    if (t == nullptr) return {};
    std::string s(t, len);
    lirndb_free_string(t);
    return s;
  }
};

TEST_F(NamespacesTest, ListsRegisteredNamesInKeyOrder) {
  EXPECT_EQ(list(), "[]");
  const uint64_t before = *lirndb_storage::ffi::unix_seconds();
  ASSERT_EQ(lirndb_namespace_create(db_, "beta"), 0);
  // Created after "beta" but listed before it, so the order comes from the keys and not from
  // creation.
  ASSERT_EQ(lirndb_namespace_create(db_, "alpha"), 0);
  ASSERT_EQ(lirndb_namespace_create(db_, "alpha"), 0);  // again: one registration
  EXPECT_EQ(list(), R"(["alpha","beta"])");

  const auto rec = nlohmann::json::parse(*stored("_namespaces/alpha"));
  EXPECT_EQ(rec["name"], "alpha");
  // The clock was read before the creation, which makes it a lower bound. The 60 seconds above it
  // leave room for a slow run.
  EXPECT_GE(rec["created_at"].get<uint64_t>(), before);
  EXPECT_LE(rec["created_at"].get<uint64_t>(), before + 60);

  // Names are escaped in both the record and the list, so both parse.
  const std::string odd = "q\"uo\\te\tü";
  ASSERT_EQ(lirndb_namespace_create(db_, odd.c_str()), 0);
  // The key holds the name as it is, while the record holds it escaped, so parsing must give back
  // the same bytes.
  EXPECT_EQ(nlohmann::json::parse(*stored("_namespaces/" + odd))["name"], odd);
  const auto names = nlohmann::json::parse(list()).get<std::vector<std::string>>();
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", odd}));
}

TEST_F(NamespacesTest, RefusesNamesThatWouldReachBeyondOneNamespace) {
  // Refused are the empty name, names with a slash, the reserved first parts of other keys, a byte
  // that is not valid UTF-8, and null.
  const char* refused[] = {"",        "a/b",     "/",           "_graph", "_cache",
                           "_traces", "_config", "_namespaces", "\xff",   nullptr};
  // Written before the counter is read, because this put runs a transaction of its own.
  put_committed("_graph/x/nodes/n", "{}");
  const uint64_t started = counters().transactions_started;
  for (const char* name : refused) {
    EXPECT_EQ(lirndb_namespace_create(db_, name), -1) << (name ? name : "NULL");
    EXPECT_EQ(lirndb_namespace_delete(db_, name), -1) << (name ? name : "NULL");
  }
  // An unchanged count shows that each refusal came before a transaction was begun.
  EXPECT_EQ(counters().transactions_started, started);
  EXPECT_EQ(lirndb_namespace_create(nullptr, "a"), -1);
  EXPECT_EQ(lirndb_namespace_delete(nullptr, "a"), -1);
  size_t len = 0;
  EXPECT_EQ(lirndb_namespace_list(nullptr, &len), nullptr);
  EXPECT_EQ(lirndb_namespace_list(db_, nullptr), nullptr);
  // Deleting a namespace removes the keys under its name and a slash, so accepting "_graph" would
  // have taken this node.
  EXPECT_EQ(stored("_graph/x/nodes/n"), "{}");
  // Names near the reserved ones are ordinary.
  EXPECT_EQ(lirndb_namespace_create(db_, "_graphs"), 0);
  EXPECT_EQ(lirndb_namespace_delete(db_, "_graphs"), 0);
}

TEST_F(NamespacesTest, DeleteRemovesOnlyTheNamespaceItsRegistrationAndNothingNearby) {
  ASSERT_EQ(lirndb_namespace_create(db_, "alpha"), 0);
  ASSERT_EQ(lirndb_namespace_create(db_, "alphabet"), 0);
  // The prefix is "alpha/" with its slash, and a key that is nothing more than the prefix goes
  // too.
  const char* removed[] = {"alpha/collections/c/meta", "alpha/x", "alpha/"};
  // Near misses: a longer name, the name without a slash, a shorter name, and keys that hold
  // "alpha/" but do not start with it.
  const char* kept[] = {"alphabet/collections/c/meta",
                        "alpha",
                        "alph/x",
                        "_graph/alpha/nodes/n1",
                        "_graph/alpha/edges/n1/knows/n2",
                        "_cache/alpha/0000000000000000"};
  for (const char* k : removed) put_committed(k, "v");
  for (const char* k : kept) put_committed(k, "v");

  const uint64_t committed = counters().transactions_committed;
  ASSERT_EQ(lirndb_namespace_delete(db_, "alpha"), 0);
  // The three keys and the registration go in a single commit, so no reader can find the namespace
  // half deleted.
  EXPECT_EQ(counters().transactions_committed, committed + 1);
  for (const char* k : removed) EXPECT_EQ(stored(k), std::nullopt) << k;
  for (const char* k : kept) EXPECT_EQ(stored(k), "v") << k;
  EXPECT_EQ(stored("_namespaces/alpha"), std::nullopt);
  EXPECT_EQ(list(), R"(["alphabet"])");

  // A name never registered: its keys go all the same.
  put_committed("gamma/k", "v");
  EXPECT_EQ(lirndb_namespace_delete(db_, "gamma"), 0);
  EXPECT_EQ(stored("gamma/k"), std::nullopt);
  // The deletion was durable.
  reopen();
  EXPECT_EQ(stored("alpha/x"), std::nullopt);
  EXPECT_EQ(stored("alphabet/collections/c/meta"), "v");
}

TEST_F(NamespacesTest, DeleteThenCreateAgainShowsNoStaleSearchHits) {
  const float v[2] = {1, 0};
  ASSERT_EQ(lirndb_collection_create(db_, "ns1", "docs", 2, 0), 0);
  ASSERT_EQ(lirndb_collection_insert(db_, "ns1", "docs", "d1", v, 2, "{}"), 0);
  SearchResult out[4];
  // This first search proves that "d1" can be found, so the empty answer after the deletion means
  // something. The limit of 4 matches the size of `out`.
  int32_t n = lirndb_collection_search(db_, "ns1", "docs", v, 2, 4, out);
  // This must stop the test on a wrong count, since a negative one cast to size_t would become a
  // huge length for the free below.
  ASSERT_EQ(n, 1);
  lirndb_search_result_free(out, static_cast<size_t>(n));

  ASSERT_EQ(lirndb_namespace_delete(db_, "ns1"), 0);
  // Same name and same dimension as before, so an entry left over from the old collection would
  // match the query exactly.
  ASSERT_EQ(lirndb_collection_create(db_, "ns1", "docs", 2, 0), 0);
  n = lirndb_collection_search(db_, "ns1", "docs", v, 2, 4, out);
  EXPECT_EQ(n, 0);
  // Reached with hits only when the expectation above failed; they are still released.
  if (n > 0) lirndb_search_result_free(out, static_cast<size_t>(n));
}

}  // namespace
}  // namespace lirndb_test

// The C interface in multi-process mode: calls that read their keys before
// writing them (the graph's one-record-per-key check) hold across processes
// as they do within one, and a collection's index follows what other
// processes write to the collection.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffi/collection_fixture.h"
#include "ffi/ffi_fixture.h"
#include "lirndb-storage/src/ffi/collection_records.h"
#include "lirndb.h"
#include "storage/support/scratch_dir.h"
#include "support/child_process.h"

namespace {

using lirndb_test::ScratchDir;

std::string neighbors_of(DatabaseHandle* db, const char* ns, const char* id) {
  size_t n = 0;
  char* text = lirndb_graph_get_neighbors(db, ns, id, 0, nullptr, &n);
  if (text == nullptr) return "(null)";
  std::string out(text, n);
  lirndb_free_string(text);
  return out;
}

// Edge (a/b, t, z) of one process and (a, b/t, z) of another share one key:
// the second add, in a handle opened before the first was committed, is
// refused and the first edge stays.
TEST(MultiProcessFfi, TheGraphsKeyCollisionIsRefusedAcrossProcesses) {
  ScratchDir dir;
  DatabaseHandle* db = lirndb_open_concurrent(dir.path().c_str());
  ASSERT_NE(db, nullptr);
  lirndb_test::Step opened, added;
  pid_t child = ::fork();
  if (child == 0) {
    DatabaseHandle* own = lirndb_open_concurrent(dir.path().c_str());
    if (own == nullptr || !opened.done()) ::_exit(10);
    if (!added.wait()) ::_exit(11);
    const int32_t rc = lirndb_graph_add_edge(own, "g", "a", "b/t", "z", R"({"n":2})");
    lirndb_close(own);
    ::_exit(rc == -1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(opened.wait());
  ASSERT_EQ(lirndb_graph_add_edge(db, "g", "a/b", "t", "z", R"({"n":1})"), 0);
  ASSERT_TRUE(added.done());
  EXPECT_EQ(lirndb_test::wait_child(child), 0) << "both adds returned 0";
  const std::string first = neighbors_of(db, "g", "a/b");
  EXPECT_NE(first.find(R"("n":1)"), std::string::npos) << first;
  EXPECT_EQ(neighbors_of(db, "g", "a"), R"({"neighbors":[]})");
  lirndb_close(db);
}

// A vector of its own for each (seed, dimension).
std::vector<float> vec(int seed, size_t dimension) {
  std::vector<float> v(dimension);
  for (size_t j = 0; j < dimension; ++j) v[j] = std::sin(static_cast<float>(seed * 31 + j) + 0.5f);
  return v;
}

// Inserts documents `prefix`{first .. last - 1}, document i at vec(seed0 + i).
bool insert_docs(DatabaseHandle* db, const char* name, const std::string& prefix, int first,
                 int last, int seed0, size_t dimension) {
  std::vector<std::string> ids;
  std::vector<const char*> id_ptrs;
  std::vector<float> floats;
  for (int i = first; i < last; ++i) ids.push_back(prefix + std::to_string(i));
  for (int i = first; i < last; ++i) {
    id_ptrs.push_back(ids[static_cast<size_t>(i - first)].c_str());
    std::vector<float> v = vec(seed0 + i, dimension);
    floats.insert(floats.end(), v.begin(), v.end());
  }
  return lirndb_collection_insert_batch(db, "ns", name, id_ptrs.data(), floats.data(), dimension,
                                        nullptr, id_ptrs.size()) == last - first;
}

// The steps of the other process, each run when the test says so: a child
// that opened the directory and waits; false from step() when the step
// failed or the child is gone.
class OtherProcess {
 public:
  OtherProcess(const std::filesystem::path& dir,
               std::vector<std::function<bool(DatabaseHandle*)>> steps)
      : child_([&](lirndb_test::Pipe& done) {
          DatabaseHandle* own = lirndb_open_concurrent(dir.c_str());
          if (own == nullptr) ::_exit(10);
          for (auto& step : steps) {
            if (!go_.wait()) ::_exit(11);
            if (!done.send(step(own))) ::_exit(12);
          }
          lirndb_close(own);
          ::_exit(0);
        }) {}
  bool step() {
    bool ok = false;
    return child_.started() && go_.done() && child_.receive(&ok) && ok;
  }
  int finish() {
    int status = 0;
    if (!child_.wait(&status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  lirndb_test::Step go_;  // made before the child: it is the child's too
  lirndb_test::ReportingChild child_;
};

// The best hit of the query and whether it is `id` at score 1.
testing::AssertionResult finds_exactly(DatabaseHandle* db, const char* name,
                                       const std::vector<float>& q, const std::string& id) {
  auto hits = lirndb_test::search(db, "ns", name, q, 3);
  if (!hits) return testing::AssertionFailure() << "the search failed";
  if (hits->empty()) return testing::AssertionFailure() << "no hits";
  const auto& best = hits->front();
  if (best.id != id || std::fabs(best.score - 1.0f) > 1e-5f) {
    return testing::AssertionFailure() << "best hit " << best.id << " at " << best.score;
  }
  return testing::AssertionSuccess();
}

// Every document the index holds, by a search for more than there are.
std::vector<std::string> all_ids(DatabaseHandle* db, const char* name, size_t dimension) {
  auto hits = lirndb_test::search(db, "ns", name, vec(0, dimension), 1000);
  return hits ? lirndb_test::ids_of(*hits) : std::vector<std::string>{"(failed)"};
}

bool delete_document(DatabaseHandle* db, const char* name, const std::string& id) {
  using lirndb_storage::ffi::hash_id_to_u128;
  TxnHandle t = lirndb_begin_txn(db);
  const auto doc = hash_id_to_u128(id);
  const bool erased =
      lirndb_delete_path(db, t, lirndb_storage::ffi::vector_bin_key("ns", name, doc).c_str()) ==
          0 &&
      lirndb_delete_path(db, t, lirndb_storage::ffi::metadata_key("ns", name, doc).c_str()) == 0;
  return erased && lirndb_commit(db, t).status == 0;
}

// B's index is filled before A writes: A's inserts, replacements, deletions
// and re-creations (same and another dimension) all reach B's searches,
// which agree with B's count, and B's own inserts go on as before.
TEST(MultiProcessFfi, ACollectionSearchAnswersWithWhatAnotherProcessCommitted) {
  constexpr size_t kDim = 16;
  constexpr size_t kOtherDim = 24;
  ScratchDir dir;
  DatabaseHandle* b = lirndb_open_concurrent(dir.path().c_str());
  ASSERT_NE(b, nullptr);
  OtherProcess a(dir.path(),
                 {
                     [](DatabaseHandle* db) {
                       return lirndb_collection_create(db, "ns", "c", kDim, 0) == 0 &&
                              insert_docs(db, "c", "d", 0, 100, 0, kDim);
                     },
                     [](DatabaseHandle* db) {
                       const std::vector<float> moved = vec(1042, kDim);
                       return insert_docs(db, "c", "d", 100, 200, 0, kDim) &&
                              lirndb_collection_insert(db, "ns", "c", "d42", moved.data(), kDim,
                                                       nullptr) == 0 &&
                              delete_document(db, "c", "d7");
                     },
                     [](DatabaseHandle* db) {
                       return lirndb_collection_delete(db, "ns", "c") == 0 &&
                              lirndb_collection_create(db, "ns", "c", kDim, 0) == 0 &&
                              insert_docs(db, "c", "e", 0, 20, 500, kDim);
                     },
                     [](DatabaseHandle* db) {
                       return lirndb_collection_delete(db, "ns", "c") == 0 &&
                              lirndb_collection_create(db, "ns", "c", kOtherDim, 0) == 0 &&
                              insert_docs(db, "c", "f", 0, 10, 700, kOtherDim);
                     },
                 });

  ASSERT_TRUE(a.step());
  EXPECT_TRUE(finds_exactly(b, "c", vec(5, kDim), "d5")) << "B's index is filled here";

  ASSERT_TRUE(a.step());
  EXPECT_EQ(lirndb_collection_count(b, "ns", "c"), 199);
  EXPECT_TRUE(finds_exactly(b, "c", vec(150, kDim), "d150")) << "inserted";
  EXPECT_TRUE(finds_exactly(b, "c", vec(1042, kDim), "d42")) << "replaced";
  EXPECT_FALSE(finds_exactly(b, "c", vec(42, kDim), "d42")) << "d42's old vector";
  std::vector<std::string> ids = all_ids(b, "c", kDim);
  EXPECT_EQ(ids.size(), 199u);
  for (const std::string& id : ids) {
    EXPECT_NE(id, "d7") << "deleted";
    EXPECT_NE(id, "") << "a document without records";
  }

  ASSERT_TRUE(a.step());
  EXPECT_EQ(lirndb_collection_count(b, "ns", "c"), 20);
  EXPECT_TRUE(finds_exactly(b, "c", vec(503, kDim), "e3"));
  ids = all_ids(b, "c", kDim);
  EXPECT_EQ(ids.size(), 20u);
  for (const std::string& id : ids) EXPECT_EQ(id.substr(0, 1), "e") << id;

  ASSERT_TRUE(a.step());
  EXPECT_EQ(lirndb_collection_count(b, "ns", "c"), 10);
  EXPECT_TRUE(finds_exactly(b, "c", vec(704, kOtherDim), "f4"));
  EXPECT_EQ(all_ids(b, "c", kOtherDim).size(), 10u);
  EXPECT_EQ(lirndb_test::search(b, "ns", "c", vec(1, kDim), 3), std::nullopt)
      << "the old dimension is refused, as the configuration says";
  EXPECT_EQ(a.finish(), 0);

  // B's own insert is searchable at once, beside A's documents.
  const std::vector<float> own = vec(900, kOtherDim);
  ASSERT_EQ(lirndb_collection_insert(b, "ns", "c", "g0", own.data(), kOtherDim, nullptr), 0);
  EXPECT_TRUE(finds_exactly(b, "c", own, "g0"));
  EXPECT_EQ(all_ids(b, "c", kOtherDim).size(), 11u);
  EXPECT_EQ(lirndb_collection_count(b, "ns", "c"), 11);
  lirndb_close(b);
}

// Two handles of one directory in this process share the collection's
// entry, which the first made; another process inserts and replaces
// documents. The second handle answers with them whether it was opened
// before they were written or after, though the first handle makes no call
// meanwhile: its follower is the one that feeds the entry.
TEST(MultiProcessFfi, EveryHandleOfTheDirectorySearchesWhatAnotherProcessCommitted) {
  constexpr size_t kDim = 16;
  struct Case {
    const char* name;
    bool second_opened_before_the_writes;
  };
  for (const Case& c : {Case{"opened before", true}, Case{"opened after", false}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    DatabaseHandle* h1 = lirndb_open_concurrent(dir.path().c_str());
    ASSERT_NE(h1, nullptr);
    ASSERT_EQ(lirndb_collection_create(h1, "ns", "c", kDim, 0), 0);
    ASSERT_TRUE(insert_docs(h1, "c", "doc", 0, 20, 0, kDim));
    DatabaseHandle* h2 = nullptr;
    if (c.second_opened_before_the_writes) {
      h2 = lirndb_open_concurrent(dir.path().c_str());
      ASSERT_NE(h2, nullptr);
      EXPECT_TRUE(finds_exactly(h2, "c", vec(5, kDim), "doc5")) << "the entry H1 made";
    }
    OtherProcess a(dir.path(), {[](DatabaseHandle* db) {
                     const std::vector<float> moved = vec(1005, kDim);
                     return insert_docs(db, "c", "doc", 30, 40, 0, kDim) &&
                            lirndb_collection_insert(db, "ns", "c", "doc5", moved.data(), kDim,
                                                     nullptr) == 0;
                   }});
    ASSERT_TRUE(a.step());
    EXPECT_EQ(a.finish(), 0);
    if (h2 == nullptr) h2 = lirndb_open_concurrent(dir.path().c_str());
    ASSERT_NE(h2, nullptr);

    EXPECT_TRUE(finds_exactly(h2, "c", vec(35, kDim), "doc35")) << "inserted";
    EXPECT_TRUE(finds_exactly(h2, "c", vec(1005, kDim), "doc5")) << "replaced";
    EXPECT_EQ(lirndb_collection_count(h2, "ns", "c"), 30);
    EXPECT_EQ(all_ids(h2, "c", kDim).size(), 30u);
    // The first handle, now reading on, finds the same.
    EXPECT_TRUE(finds_exactly(h1, "c", vec(35, kDim), "doc35"));
    EXPECT_EQ(all_ids(h1, "c", kDim).size(), 30u);
    lirndb_close(h2);
    lirndb_close(h1);
  }
}

}  // namespace

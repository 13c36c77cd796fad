// The C interface in multi-process mode: calls that read their keys before
// writing them (the graph's one-record-per-key check) hold across processes
// as they do within one.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ffi/ffi_fixture.h"
#include "lirndb.h"
#include "storage/support/scratch_dir.h"

namespace {

using lirndb_test::ScratchDir;

int wait_for(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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
  int opened[2], added[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(added), 0);
  pid_t child = ::fork();
  if (child == 0) {
    DatabaseHandle* own = lirndb_open_concurrent(dir.path().c_str());
    char c = 1;
    if (own == nullptr || ::write(opened[1], &c, 1) != 1) ::_exit(10);
    if (::read(added[0], &c, 1) != 1) ::_exit(11);
    const int32_t rc = lirndb_graph_add_edge(own, "g", "a", "b/t", "z", R"({"n":2})");
    lirndb_close(own);
    ::_exit(rc == -1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  char c = 0;
  ASSERT_EQ(::read(opened[0], &c, 1), 1);
  ASSERT_EQ(lirndb_graph_add_edge(db, "g", "a/b", "t", "z", R"({"n":1})"), 0);
  ASSERT_EQ(::write(added[1], &c, 1), 1);
  EXPECT_EQ(wait_for(child), 0) << "both adds returned 0";
  for (int fd : {opened[0], opened[1], added[0], added[1]}) ::close(fd);
  const std::string first = neighbors_of(db, "g", "a/b");
  EXPECT_NE(first.find(R"("n":1)"), std::string::npos) << first;
  EXPECT_EQ(neighbors_of(db, "g", "a"), R"({"neighbors":[]})");
  lirndb_close(db);
}

}  // namespace

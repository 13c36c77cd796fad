// build-index then query on a generated 20k x 64 .npy file: every vector,
// used as a query, finds its own id first.
#include <cstring>

#include <gtest/gtest.h>

#include "lirndb-tools/src/index_snapshot.h"
#include "tools/support/files.h"
#include "tools/support/run.h"

namespace {

using lirndb_tools_test::run_shell;
using lirndb_tools_test::RunResult;
using lirndb_tools_test::TempDir;

TEST(EndToEnd, EveryVectorFindsItselfFirst) {
  const uint64_t n = 20000, dim = 64;
  TempDir dir;
  const std::string npy = lirndb_tools_test::random_npy(n, dim, 2024);
  dir.write("v.npy", npy);
  RunResult built = run_shell(dir, "$BULK build-index -i v.npy -o v.idx --threads 4");
  ASSERT_EQ(built.status, 0) << built.err;

  for (uint64_t row : {0u, 4321u, 19999u}) {
    dir.write("q.f32", lirndb_tools_test::npy_row(npy, dim, row));
    RunResult q = run_shell(dir, "$BULK query -i v.idx -q q.f32 -k 10");
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(lirndb_tools_test::first_result_id(q.err), std::to_string(row)) << q.err;
  }

  // All the others, in process, on the same loaded file.
  auto loaded = lirndb_tools::load_index(dir.path() / "v.idx");
  ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded);
  const auto& index = *std::get<0>(loaded);
  EXPECT_EQ(index.stats().num_nodes, n);
  uint64_t misses = 0;
  std::vector<float> q(dim);
  for (uint64_t row = 0; row < n; ++row) {
    const std::string bytes = lirndb_tools_test::npy_row(npy, dim, row);
    std::memcpy(q.data(), bytes.data(), bytes.size());
    auto hits = index.search(q, 1);
    ASSERT_TRUE(hits.ok());
    if (hits->empty() || (*hits)[0].id != row) ++misses;
  }
  EXPECT_EQ(misses, 0u);
}

}  // namespace

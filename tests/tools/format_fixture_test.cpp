// A snapshot file written before the tools were reorganised still reads: the
// record decodes, re-encodes and re-compresses to the very same file bytes,
// and the rebuilt index finds every stored vector. The fixture
// (tests/tools/fixtures/index_v1.snapshot) holds 40 Euclidean vectors of
// dimension 4, ids 1000..1039, vector i = {i, (i % 7) / 2, i % 3, -i / 4}.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "lirndb-tools/src/index_snapshot.h"
#include "lirndb-tools/src/snapshot.h"
#include "tools/support/run.h"
#include "tools/support/snapshot_records.h"

namespace lirndb_tools {
namespace {

using lirndb_tools_test::encode_snapshot_record;

const std::filesystem::path kFixture =
    std::filesystem::path(LIRNDB_SOURCE_DIR) / "tests/tools/fixtures/index_v1.snapshot";

std::vector<float> fixture_vector(int i) {
  return {float(i), float(i % 7) * 0.5f, float(i % 3), -float(i) * 0.25f};
}

TEST(SnapshotFormatFixture, ReencodesToTheSameFile) {
  auto read = read_snapshot_file(kFixture);
  ASSERT_EQ(read.index(), 0u) << std::get<1>(read);
  const IndexSnapshot& s = std::get<0>(read);
  EXPECT_EQ(s.dimension, 4u);
  ASSERT_EQ(s.nodes.size(), 40u);
  for (const SnapshotNode& n : s.nodes) {
    const int i = static_cast<int>(n.id) - 1000;
    ASSERT_GE(i, 0);
    EXPECT_EQ(n.vector, fixture_vector(i)) << i;
  }
  EXPECT_EQ(gzip_member(encode_snapshot_record(s)), lirndb_tools_test::slurp(kFixture));
}

TEST(SnapshotFormatFixture, RebuiltIndexFindsEveryVector) {
  auto loaded = load_index(kFixture);
  ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded);
  const auto& index = *std::get<0>(loaded);
  for (int i = 0; i < 40; ++i) {
    auto hits = index.search(fixture_vector(i), 1);
    ASSERT_TRUE(hits.ok()) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, static_cast<lirndb_index::VectorId>(1000 + i));
    EXPECT_EQ((*hits)[0].distance, 0.0f);
  }
}

}  // namespace
}  // namespace lirndb_tools

// A snapshot record of over 32 MiB: the writer compresses it in 1 MiB blocks,
// more than its window holds, each primed by the block before; the file must
// still be one valid gzip member that loads back to the same record.
#include <cstdlib>

#include <gtest/gtest.h>

#include "lirndb-tools/src/snapshot.h"
#include "tools/support/files.h"
#include "tools/support/snapshot_records.h"

namespace lirndb_tools {
namespace {

using lirndb_tools_test::write_snapshot_file;

TEST(SnapshotLarge, ManyBlocksMakeOneMember) {
  lirndb_tools_test::TempDir dir;
  IndexSnapshot s;
  s.config.precision = 0;
  s.dimension = 1024;
  uint32_t x = 12345;
  for (u128 id = 0; id < 8600; ++id) {
    SnapshotNode n{id, std::vector<float>(1024), {{(id + 1) % 8600}}, 0};
    for (float& f : n.vector) f = static_cast<float>((x = x * 1664525u + 1013904223u) >> 20);
    s.nodes.push_back(std::move(n));
  }
  const auto p = dir.path() / "large.lirn";
  ASSERT_EQ(write_snapshot_file(p, s), std::nullopt);
  EXPECT_EQ(std::system(("gzip -t '" + p.string() + "'").c_str()), 0);
  auto loaded = read_snapshot_file(p);
  ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded);
  IndexSnapshot l = std::get<0>(std::move(loaded));
  l.saved_secs = 0, l.saved_nanos = 0;
  EXPECT_TRUE(l == s);
}

}  // namespace
}  // namespace lirndb_tools

// A log written before the storage code was reorganised still reads: every
// record decodes and re-encodes to the same bytes, and a database opened on
// it replays exactly the committed transactions. The fixture
// (tests/storage/data/format_v1/wal.log) is a copy of a live log after two
// committed transactions, one aborted and one that wrote but never
// committed (neither of the last two left records).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/durable_storage.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/durable_storage_peer.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using lirndb_test::read_file;
using lirndb_test::ScratchDir;

const std::filesystem::path kFixture =
    std::filesystem::path(LIRNDB_SOURCE_DIR) / "tests/storage/data/format_v1/wal.log";

TEST(LogFormatFixture, RecordsReencodeToTheSameBytes) {
  const std::string bytes = read_file(kFixture);
  ASSERT_FALSE(bytes.empty());
  WalReader reader(bytes);
  std::string again;
  size_t records = 0;
  TxnWalEntry e;
  while (reader.offset() < bytes.size()) {
    ASSERT_TRUE(TxnWalEntry::decode(reader, &e).ok()) << "record " << records;
    ASSERT_TRUE(e.append_to(&again).ok());
    ++records;
  }
  EXPECT_EQ(records, 10u);
  EXPECT_EQ(again, bytes);
}

TEST(LogFormatFixture, ReplaysTheCommittedTransactions) {
  ScratchDir dir;
  std::filesystem::copy_file(kFixture, dir / "wal.log");
  auto opened = Database::open_with_config(dir.path(), DatabaseConfig{});
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  Database& db = **opened;
  const uint64_t id = *raw(db).storage().begin_with_mode(2);
  const TxnHandle t{id, id};
  struct Case {
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"fixture/a", std::nullopt},  // deleted by the second transaction
      {"fixture/b", "2"},           // overwritten by the second transaction
      {"fixture/bin", std::string("\x00\xff\x01", 3)},
      {"fixture/c", std::string(300, 'c')},
      {"fixture/aborted", std::nullopt},
      {"fixture/uncommitted", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = db.get(t, c.key);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.value);
  }
}

}  // namespace
}  // namespace lirndb_storage

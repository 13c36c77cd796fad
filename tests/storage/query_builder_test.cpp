/*
 * Runs QueryBuilder against a real database in a temporary directory and checks which rows a
 * transaction gets back and how a failed scan reaches the caller. The fixture opens a fresh
 * database for each test; its helpers begin transactions, commit raw key and value bytes, and
 * execute a builder under a given handle. The snapshot test depends on order: its reader begins
 * between two commits, so only the first may show in its results.
 */
#include "lirndb-storage/src/query_builder.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "storage/support/durable_storage_peer.h"
#include "storage/support/row_bytes.h"

namespace lirndb_storage {
namespace {

namespace fs = std::filesystem;
using lirndb_core::ColumnType;
using lirndb_core::LirnValue;
using lirndb_core::Row;
using namespace lirndb_test;  // NOLINT: byte builders
using V = LirnValue;

std::string str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

class QueryBuilderDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory;
    // the removal below clears leftovers from an earlier process that had the same id.
    dir_ = fs::temp_directory_path() / ("lirndb_query_builder_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto db = Database::open_with_config(dir_, DatabaseConfig{});
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = std::move(db).value();
  }
  void TearDown() override {
    // The fixture's reference to the database goes first, so the directory is not deleted
    // underneath an object it still holds.
    db_.reset();
    fs::remove_all(dir_);
  }

  TxnHandle begin() {
    auto id = raw(*db_).storage().begin_transaction();
    EXPECT_TRUE(id.ok());
    return TxnHandle{id.value(), id.value()};
  }

  void commit_pairs(const std::vector<std::pair<std::string, std::string>>& kv) {
    TxnHandle t = begin();
    for (const auto& [k, v] : kv) ASSERT_TRUE(db_->put(t, k, v).ok()) << k;
    ASSERT_TRUE(db_->commit(t).ok());
  }

  lirndb_core::Result<QueryResult> query(TxnHandle t, std::string table,
                                         std::optional<uint64_t> offset = {},
                                         std::optional<uint64_t> limit = {}) {
    // The builder takes limit before offset, the reverse of this helper's parameters. Both have
    // the same type, so swapping them would still compile.
    return QueryBuilder{limit, offset, std::move(table), {}, *db_, t}.execute();
  }

  fs::path dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(QueryBuilderDb, ReadsTheTablesRowsAtTheTransactionsSnapshot) {
  db_->tables().insert_or_assign(
      "t", lirndb_core::TableSchema{
               "t", {{"a", ColumnType::Int64, false}, {"b", ColumnType::Text, true}}});
  commit_pairs({
      {"users/1/name", str(tagged_text("Ann"))},
      {"users/1/age", str(tagged(1, enc_i64(42)))},
      {"users/10/name", str(tagged_text("Cid"))},
      {"users2/1/name", str(tagged_text("other"))},
      {"t/1", str(pack_row({enc_i64(1), enc_len("x")}))},
      {"t/2", str(pack_row({enc_i64(2), std::nullopt}))},
      {"t/3", str(pack_row({enc_i64(3), enc_len("z")}))},
  });

  TxnHandle reader = begin();
  commit_pairs({{"users/3/name", str(tagged_text("late"))}});  // after the snapshot

  const uint64_t before = db_->counters().queries_executed.load();
  auto users = query(reader, "users");
  ASSERT_TRUE(users.ok()) << users.error().to_string();
  EXPECT_EQ(db_->counters().queries_executed.load(), before + 2);
  ASSERT_EQ(users->rows.size(), 2u);
  // Rows follow key order: "users/1/" sorts before "users/10/" because '/' is below '0'. "users2"
  // is another table, and row 3 was committed after the reader began.
  EXPECT_EQ(users->rows[0], (Row{{"name", V::Text("Ann")}, {"age", V::Int(42)}}));
  EXPECT_EQ(users->rows[1], (Row{{"name", V::Text("Cid")}}));

  auto one = query(reader, "users/1");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->rows.size(), 1u);

  // Offset 1 passes over t/1 and limit 1 keeps t/2 alone, whose null b prints as the three-byte
  // empty-set sign.
  auto page = query(reader, "t", 1, 1);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->to_toon(), "result[1]{a,b}:2,\xE2\x88\x85");

  auto all = query(reader, "t");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->to_toon(), "result[3]{a,b}:1,x;2,\xE2\x88\x85;3,z");
}

TEST_F(QueryBuilderDb, FailsOnlyAsItsScanDoes) {
  auto unknown = query(TxnHandle{987654321, 987654321}, "users");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "Internal error: Transaction not found");

  auto empty = query(begin(), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), lirndb_core::LirnDBError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace lirndb_storage

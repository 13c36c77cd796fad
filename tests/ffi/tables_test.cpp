// Tables, SQL and settings through the exports: the schema reports, the
// SQL call's counters, index policies and the compression setting's text.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ffi/ffi_fixture.h"

namespace lirndb_test {
namespace {

using Tables = FfiDb;

TEST_F(Tables, SqlOnlyChecksTheTextAndRunsTheEmptyTableQuery) {
  struct Case {
    const char* sql;
    uint64_t queries;
  } cases[] = {
      {"SELECT * FROM users", 2},  // the query and the scan it makes
      {"", 2},
      {"\xff", 0},  // refused before anything runs
  };
  TxnHandle t = lirndb_begin_txn(db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const uint64_t before = counters().queries_executed;
    size_t len = 99;
    EXPECT_EQ(lirndb_execute_sql(db_, t, c.sql, &len), nullptr);
    EXPECT_EQ(len, 99u);
    EXPECT_EQ(counters().queries_executed - before, c.queries);
  }
  const uint64_t before = counters().queries_executed;
  size_t len;
  EXPECT_EQ(lirndb_execute_sql(nullptr, t, "x", &len), nullptr);
  EXPECT_EQ(lirndb_execute_sql(db_, t, nullptr, &len), nullptr);
  EXPECT_EQ(lirndb_execute_sql(db_, t, "x", nullptr), nullptr);
  EXPECT_EQ(counters().queries_executed, before);
  EXPECT_EQ(lirndb_commit(db_, t).status, 0);
}

TEST_F(Tables, SchemaReports) {
  size_t len = 0;
  EXPECT_EQ(take_text(lirndb_list_tables(db_, &len)), "[]");
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(lirndb_get_table_schema(db_, "users", &len), nullptr);
  EXPECT_EQ(lirndb_list_tables(nullptr, &len), nullptr);
  EXPECT_EQ(lirndb_list_tables(db_, nullptr), nullptr);
  EXPECT_EQ(lirndb_get_table_schema(db_, "\xff", &len), nullptr);
  EXPECT_EQ(lirndb_get_table_schema(db_, nullptr, &len), nullptr);

  // No call registers a table; one placed in the map behind the handle is
  // reported, its texts escaped so the JSON always parses.
  using lirndb_core::ColumnType;
  db_->db->tables().insert_or_assign("we\"ird",
                                     lirndb_core::TableSchema{"we\"ird",
                                                              {{"id", ColumnType::UInt64, false},
                                                               {"note", ColumnType::Text, true},
                                                               {"ok", ColumnType::Bool, false}}});
  EXPECT_EQ(take_text(lirndb_list_tables(db_, &len)), R"(["we\"ird"])");
  char* schema = lirndb_get_table_schema(db_, "we\"ird", &len);
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(take_text(schema),
            R"({"table":"we\"ird","columns":[{"name":"id","type":"UInt64","nullable":false},)"
            R"({"name":"note","type":"Text","nullable":true},)"
            R"({"name":"ok","type":"Bool","nullable":false}]})");
}

TEST_F(Tables, IndexPolicies) {
  struct Case {
    const char* table;
    uint8_t policy;
    int32_t rc;
  } cases[] = {
      {"users", 3, 0},   {"users", 0, 0}, {"users", 4, -2},  // nothing stored: users keeps 0
      {"\xff", 9, -1},    // the name is checked before the policy
      {"orders", 9, -2},  // a valid name with a bad policy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.table << " " << int{c.policy});
    EXPECT_EQ(lirndb_set_table_index_policy(db_, c.table, c.policy), c.rc);
  }
  EXPECT_EQ(lirndb_get_table_index_policy(db_, "users"), 0);
  EXPECT_EQ(lirndb_set_table_index_policy(db_, "users", 3), 0);
  EXPECT_EQ(lirndb_get_table_index_policy(db_, "users"), 3);
  EXPECT_EQ(lirndb_get_table_index_policy(db_, "orders"), 1);  // lirndb_open's policy
  EXPECT_EQ(lirndb_set_table_index_policy(nullptr, "users", 1), -1);
  EXPECT_EQ(lirndb_set_table_index_policy(db_, nullptr, 1), -1);
  EXPECT_EQ(lirndb_get_table_index_policy(nullptr, "users"), 255);
  EXPECT_EQ(lirndb_get_table_index_policy(db_, nullptr), 255);
  EXPECT_EQ(lirndb_get_table_index_policy(db_, "\xff"), 255);

  // A table never set reads the open configuration's policy.
  close();
  OpenConfig cfg{};
  cfg.index_policy = 2;
  cfg.index_policy_set = 1;
  db_ = lirndb_open_with_config(dir_.path().c_str(), cfg);
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(lirndb_get_table_index_policy(db_, "users"), 2);  // the registry is not kept
}

TEST_F(Tables, CompressionSettingText) {
  EXPECT_EQ(lirndb_get_compression(db_), 0);  // missing
  ASSERT_EQ(lirndb_set_compression(db_, 7), 0);
  EXPECT_EQ(lirndb_get_compression(db_), 7);
  TxnHandle t = lirndb_begin_read_only(db_);
  uint8_t* v;
  size_t n;
  ASSERT_EQ(lirndb_get_path(db_, t, "_config/compression", &v, &n), 0);
  EXPECT_EQ(take_bytes(v, n), "7");
  EXPECT_EQ(lirndb_commit(db_, t).status, 0);
  ASSERT_EQ(lirndb_set_compression(db_, 255), 0);
  EXPECT_EQ(lirndb_get_compression(db_), 255);

  struct Case {
    std::string stored;
    uint8_t read;
  } cases[] = {
      {"300", 0},   {"-1", 0},
      {"+5", 5},    {"", 0},
      {"255", 255}, {"256", 0},
      {"007", 7},   {"+", 0},
      {" 5", 0},    {"5 ", 0},
      {"0x5", 0},   {"++5", 0},
      {"5\xff", 0}, {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    put_committed("_config/compression", c.stored);
    EXPECT_EQ(lirndb_get_compression(db_), c.read);
  }
  EXPECT_EQ(lirndb_get_compression(nullptr), 255);
  EXPECT_EQ(lirndb_set_compression(nullptr, 1), -1);
}

// The read form begins, reads and commits; the write form commits one write.
TEST_F(Tables, CompressionCallsRunImplicitTransactions) {
  const uint64_t started = counters().transactions_started;
  const uint64_t committed = counters().transactions_committed;
  ASSERT_EQ(lirndb_set_compression(db_, 12), 0);
  EXPECT_EQ(counters().bytes_written, 19u + 2u);
  EXPECT_EQ(lirndb_get_compression(db_), 12);
  EXPECT_EQ(counters().transactions_started, started + 2);
  EXPECT_EQ(counters().transactions_committed, committed + 2);
  EXPECT_EQ(counters().transactions_aborted, 0u);
  reopen();
  EXPECT_EQ(lirndb_get_compression(db_), 12);
}

}  // namespace
}  // namespace lirndb_test

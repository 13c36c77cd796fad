/*
 * Presents one database, as one transaction sees it, as the row source that execute_table_query
 * reads.
 */
#include "lirndb-storage/src/query_builder.h"

#include <utility>

namespace lirndb_storage {

namespace {

// The database as one transaction sees it.
class DatabaseRows final : public TableRowSource {
 public:
  DatabaseRows(Database& db, TxnHandle txn) : db_(db), txn_(txn) {}

  void count_query() override {
    // Relaxed order is enough: the addition publishes no other data.
    db_.counters().queries_executed.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<lirndb_core::TableSchema> table_schema(const std::string& table) override {
    return db_.table_schema(table);
  }
  std::optional<lscs::TableSchema> packed_schema(const std::string& table) override {
    return db_.packed_schema(table);
  }
  lirndb_core::Result<PathScan> scan_path(std::string_view prefix) override {
    return db_.scan_path(txn_, prefix);
  }

 private:
  Database& db_;
  TxnHandle txn_;
};

}  // namespace

lirndb_core::Result<QueryResult> QueryBuilder::execute() && {
  DatabaseRows rows(db, txn);
  // The builder's table and columns are moved out, so a builder is good for one run; the &&
  // qualifier makes callers say so.
  return execute_table_query(TableQuery{limit, offset, std::move(table), std::move(columns)}, rows);
}

}  // namespace lirndb_storage

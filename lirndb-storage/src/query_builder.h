// QueryBuilder: one table query against a Database, inside the caller's
// transaction. The rules for which keys and rows a query reads, and how
// results are ordered and paged, are those of execute_table_query (query.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/query.h"

namespace lirndb_storage {

struct QueryBuilder {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::string table;
  std::optional<std::vector<std::string>> columns;
  Database& db;
  TxnHandle txn;  // only txn_id is read

  // Counts one query in db's queries_executed (its path scan counts another)
  // and gathers the rows at the transaction's snapshot. Fails only as the
  // scan does: "Transaction not found", or a table path under 2 bytes.
  lirndb_core::Result<QueryResult> execute() &&;
};

}  // namespace lirndb_storage

// Table queries: gather one table's rows from the key-value space and render
// them as TOON text.
//
// A table's rows live under keys "<table>/<row>" (one packed row per key,
// read with the table's schema) or, for tables without a schema,
// "<table>/<row>/<column>" (one tagged cell per key). A query sees only keys
// equal to its table path or beginning with the path and "/", so "users"
// never picks up "users2/..." and "users/1" never picks up "users/10".
// Rows come in key byte order, which makes offset and limit paging stable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirndb-core/catalog.h"
#include "lirndb-core/result.h"
#include "lirndb-core/value.h"
#include "lirndb-storage/src/packed_row.h"

namespace lirndb_storage {

// Key/value pairs as a path scan returns them (values are raw bytes).
using PathScan = std::vector<std::pair<std::string, std::string>>;

// What a query reads: one database as seen by one transaction.
class TableRowSource {
 public:
  virtual ~TableRowSource() = default;
  // Counts one executed query in the database's usage counters.
  virtual void count_query() = 0;
  // Copies of the registered schemas of `table`, if any.
  virtual std::optional<lirndb_core::TableSchema> table_schema(const std::string& table) = 0;
  virtual std::optional<lscs::TableSchema> packed_schema(const std::string& table) = 0;
  // The visible pairs whose key begins with `prefix` (any order). Fails as
  // the database's path scan does: unknown transaction, or a prefix shorter
  // than 2 bytes (InvalidArgument).
  virtual lirndb_core::Result<PathScan> scan_path(std::string_view prefix) = 0;
};

struct QueryResult {
  std::vector<std::string> columns;  // output column order
  std::vector<lirndb_core::Row> rows;

  // "result[<rows>]{<columns joined by ,>}:<rows joined by ;>", cells joined
  // by ","; "[]" when there are no rows.
  std::string to_toon() const;
};

// The parameters of one table query.
struct TableQuery {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::string table;  // a table name, or "<table>/<row>" for one row
  std::optional<std::vector<std::string>> columns;
};

// Runs `query` against `source`. Its only failures are those of the scan;
// unreadable rows and malformed keys are skipped.
lirndb_core::Result<QueryResult> execute_table_query(TableQuery query, TableRowSource& source);

}  // namespace lirndb_storage

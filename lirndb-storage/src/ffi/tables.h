// Tables, SQL and settings for the C interface: the schema reports, the
// SQL call, per-table index policies and the database-wide compression
// setting stored under "_config/compression".
//
// Thread-safety: every function may run concurrently with any other on the
// same Database; the schema maps and the policy registry guard themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"

namespace lirndb_storage::ffi {

// The SQL call: the statement text is not parsed or executed. The call
// runs the empty-table query in `txn` (no column list, no limit, no offset)
// and renders its result as TOON; that query scans the empty path, which
// the engine refuses, so it fails after counting two queries.
lirndb_core::Result<std::string> execute_sql(Database& db, TxnHandle txn);

// ["name",...] in the schema map's order; no tables: "[]". Names are
// JSON-escaped.
std::string list_tables_json(const Database& db);

// {"table":"…","columns":[{"name":"…","type":"Int64","nullable":false},…]}
// from a copy of the schema, columns in stored order, names JSON-escaped;
// nullopt for an unknown table.
std::optional<std::string> table_schema_json(const Database& db, std::string_view table);

// Policies 0 to 3 are accepted.
inline constexpr uint8_t kMaxTablePolicy = 3;

// Stores `policy` for `table` in the registry (replacing an earlier one);
// false, nothing stored, for a policy above kMaxTablePolicy.
bool set_table_index_policy(Database& db, std::string_view table, uint8_t policy);
// The stored policy of `table`, or the open configuration's default.
uint8_t table_index_policy(Database& db, std::string_view table);

// Writes the setting as decimal text in an implicit transaction (write form).
lirndb_core::Status set_compression(Database& db, uint8_t value);

// What get_compression found: the begin failed, or the setting (0 when the
// key is missing, unreadable or not a decimal u8).
struct CompressionRead {
  bool read = false;  // the transaction began and the key could be read
  uint8_t value = 0;
};
// Reads the setting in an implicit transaction (read form; the commit's
// outcome is ignored). A read that fails is no read: it must not answer as
// a missing setting.
CompressionRead get_compression(Database& db);

// The stored text as a setting: an optional leading '+', then one or more
// ASCII digits, at most 255; anything else reads as 0.
uint8_t parse_compression(std::string_view text);

}  // namespace lirndb_storage::ffi

/*
 * Builds the schema reports as JSON text by hand, passes index policies on to the database's
 * registry, and keeps the compression setting as decimal text under one key. Writing and reading
 * that setting each use an implicit transaction, and parse_compression turns the stored text back
 * into a number.
 */
#include "lirndb-storage/src/ffi/tables.h"

#include <utility>

#include "lirndb-storage/src/ffi/implicit_txn.h"
#include "lirndb-storage/src/ffi/json_text.h"
#include "lirndb-storage/src/ffi/keyspace.h"
#include "lirndb-storage/src/index_policy.h"
#include "lirndb-storage/src/query_builder.h"

namespace lirndb_storage::ffi {

lirndb_core::Result<std::string> execute_sql(Database& db, TxnHandle txn) {
  QueryBuilder query{std::nullopt, std::nullopt, std::string(), std::nullopt, db, txn};
  LIRNDB_ASSIGN_OR_RETURN(QueryResult result, std::move(query).execute());
  return result.to_toon();
}

std::string list_tables_json(const Database& db) {
  std::string out = "[";
  bool first = true;
  for (const std::string& name : db.list_tables()) {
    if (!first) out += ',';
    first = false;
    out += '"';
    append_json_escaped(out, name);
    out += '"';
  }
  out += ']';
  return out;
}

std::optional<std::string> table_schema_json(const Database& db, std::string_view table) {
  std::optional<lirndb_core::TableSchema> schema = db.table_schema(table);
  if (!schema) return std::nullopt;
  std::string out = R"({"table":")";
  append_json_escaped(out, schema->name);
  out += R"(","columns":[)";
  for (size_t i = 0; i < schema->columns.size(); ++i) {
    const lirndb_core::ColumnSchema& c = schema->columns[i];
    if (i > 0) out += ',';
    out += R"({"name":")";
    append_json_escaped(out, c.name);
    out += R"(","type":")";
    out += lirndb_core::column_type_name(c.type);
    out += R"(","nullable":)";
    out += c.nullable ? "true" : "false";
    out += '}';
  }
  out += "]}";
  return out;
}

bool set_table_index_policy(Database& db, std::string_view table, uint8_t policy) {
  // Checked before the registry is touched: policy 3 is stored, while 4 returns false and leaves
  // the earlier policy in force.
  if (policy > kMaxTablePolicy) return false;
  TableIndexConfig config;
  config.table = std::string(table);
  config.policy = policy;
  db.index_registry().configure_table(std::move(config));
  return true;
}

uint8_t table_index_policy(Database& db, std::string_view table) {
  return db.index_registry().get_config(table).policy;
}

lirndb_core::Status set_compression(Database& db, uint8_t value) {
  // to_string promotes the byte to int, so 200 is stored as the three characters "200" and not as
  // one raw byte.
  const std::string text = std::to_string(value);
  return run_write(db, [&](ImplicitTxn& txn) { return txn.put(keyspace::kCompressionKey, text); });
}

CompressionRead get_compression(Database& db) {
  auto txn = ImplicitTxn::begin(db);
  if (!txn.ok()) return {};
  // The result is examined only after the commit, so the transaction is ended even when the read
  // failed. A failed read then returns read = false, while a missing key returns a valid 0.
  auto value = txn->get(keyspace::kCompressionKey);
  (void)txn->commit();
  if (!value.ok()) return {};
  if (!value->has_value()) return {true, 0};
  return {true, parse_compression(**value)};
}

uint8_t parse_compression(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // The value is at most 255 before each step, so it reaches at most 2559 and cannot overflow,
    // however long the text. "256" goes 2, 25, 256 and reads as 0; "0007" reads as 7.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return 0;
  }
  return static_cast<uint8_t>(value);
}

}  // namespace lirndb_storage::ffi

#include "lirndb-storage/src/ffi/namespaces.h"

#include "lirndb-core/utf8.h"
#include "lirndb-storage/src/ffi/collection_registry.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"
#include "lirndb-storage/src/ffi/json_text.h"
#include "lirndb-storage/src/ffi/keyspace.h"

namespace lirndb_storage::ffi {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

Status check_name(std::string_view name) {
  if (keyspace::is_namespace_name(name)) return lirndb_core::OkStatus();
  return LirnDBError::InvalidArgument("invalid namespace name");
}

}  // namespace

Status namespace_create(Database& db, std::string_view name, uint64_t now_secs) {
  LIRNDB_RETURN_IF_ERROR(check_name(name));
  std::string record = "{\"name\":\"";
  append_json_escaped(record, name);
  record += "\",\"created_at\":";
  record += std::to_string(now_secs);
  record += '}';
  return run_write(
      db, [&](ImplicitTxn& txn) { return txn.put(keyspace::namespace_key(name), record); });
}

Result<std::string> namespace_list(Database& db) {
  LIRNDB_ASSIGN_OR_RETURN(KvPairs pairs, read_prefix(db, keyspace::kNamespaces));
  std::string out = "[";
  for (const KvPair& kv : pairs) {
    const auto name = keyspace::remainder(kv.first, keyspace::kNamespaces);
    // Only keys create writes: a valid name (which is UTF-8, as every
    // name an export accepts).
    if (!name || !keyspace::is_namespace_name(*name) || !lirndb_core::is_valid_utf8(*name)) {
      continue;
    }
    if (out.size() > 1) out += ',';
    out += '"';
    append_json_escaped(out, *name);
    out += '"';
  }
  out += ']';
  return out;
}

Status namespace_delete(Database& db, std::string_view name) {
  LIRNDB_RETURN_IF_ERROR(check_name(name));
  // Found before the commit: what follows the commit must not fail.
  const std::string dir = canonical_database_dir(db);
  LIRNDB_RETURN_IF_ERROR(run_write(db, [&](ImplicitTxn& txn) -> Status {
    LIRNDB_RETURN_IF_ERROR(txn.erase(keyspace::namespace_key(name)));
    const std::string prefix = keyspace::namespace_records_prefix(name);
    LIRNDB_ASSIGN_OR_RETURN(KvPairs pairs, txn.scan(prefix));
    for (const KvPair& kv : pairs) {
      if (!keyspace::remainder(kv.first, prefix)) continue;
      LIRNDB_RETURN_IF_ERROR(txn.erase(kv.first));
    }
    return lirndb_core::OkStatus();
  }));
  // Only after the commit: a deletion that failed leaves the indexes serving
  // the records that are still there.
  drop_namespace_collection_indexes(dir, name);
  return lirndb_core::OkStatus();
}

}  // namespace lirndb_storage::ffi

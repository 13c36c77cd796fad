// Namespaces: an advisory registry of names under "_namespaces/{name}"
// (record {"name":"…","created_at":seconds}), and deletion of a namespace
// with every key under "{name}/". No other call reads the registry; calls
// that take a namespace accept any name.
//
// Names must satisfy keyspace::is_namespace_name (not empty, no '/', not a
// reserved prefix name): create and delete refuse others with
// InvalidArgument before any transaction begins.
//
// Thread-safety: each call runs its own implicit transaction; the storage
// engine isolates concurrent calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"

namespace lirndb_storage::ffi {

// Registers `name` at `now_secs` (write form). Registering again rewrites
// the record with the new time.
lirndb_core::Status namespace_create(Database& db, std::string_view name, uint64_t now_secs);

// The registered names as a JSON array of strings, in scan order (key order
// when the database keeps ordered keys). Read form: a failed scan aborts.
lirndb_core::Result<std::string> namespace_list(Database& db);

// Removes the registration and every key under "{name}/" in one
// transaction (graph, cache and trace records lie under their own prefixes
// and stay). A failed scan or deletion aborts it, so a namespace is gone
// entirely or not at all. After the commit the collection indexes of the
// namespace are dropped from the process-wide registry, so a namespace
// created again under the name starts empty.
lirndb_core::Status namespace_delete(Database& db, std::string_view name);

}  // namespace lirndb_storage::ffi

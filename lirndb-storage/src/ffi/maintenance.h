// Maintenance and statistics for the C interface: making the log durable,
// checkpoint records, compacting the log, reclaiming old versions, and the
// statistics as a record or a JSON text.
//
// Thread-safety: every function may run concurrently with commits and
// reads on the same Database; the log calls serialise on the log mutex.
#pragma once

#include <cstdint>
#include <string>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/durable_storage.h"

namespace lirndb_storage::ffi {

// The C interface's maintenance calls, each the Database's own (sync,
// checkpoint, compact, gc, stats; see database.h).
lirndb_core::Status sync_log(Database& db);
lirndb_core::Result<uint64_t> checkpoint_full(Database& db);
lirndb_core::Status compact_log(Database& db);
uint64_t collect_garbage(Database& db);
StorageStats storage_stats(const Database& db);

// The five statistics and then the six usage counters, in this order:
// {"memtable_size_bytes":…,"wal_size_bytes":…,"active_transactions":…,
//  "min_active_snapshot":…,"last_checkpoint_lsn":…,"transactions_started":…,
//  "transactions_committed":…,"transactions_aborted":…,"queries_executed":…,
//  "bytes_written":…,"bytes_read":…}, without spaces. Each counter is read
// atomically; the set is not one snapshot.
std::string stats_json(const Database& db);

}  // namespace lirndb_storage::ffi

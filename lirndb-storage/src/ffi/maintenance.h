// The statistics as a JSON text for the C interface. The maintenance calls
// themselves (sync, checkpoint, compact, gc, stats) are the Database's own,
// called by the exports directly.
//
// Thread-safety: may run concurrently with commits and reads on the same
// Database.
#pragma once

#include <string>

#include "lirndb-storage/src/database.h"

namespace lirndb_storage::ffi {

// The five statistics and then the six usage counters, in this order:
// {"memtable_size_bytes":…,"wal_size_bytes":…,"active_transactions":…,
//  "min_active_snapshot":…,"last_checkpoint_lsn":…,"transactions_started":…,
//  "transactions_committed":…,"transactions_aborted":…,"queries_executed":…,
//  "bytes_written":…,"bytes_read":…}, without spaces. Each counter is read
// atomically; the set is not one snapshot.
std::string stats_json(const Database& db);

}  // namespace lirndb_storage::ffi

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

// Writes out the log's buffer and fsyncs wal.log.
lirndb_core::Status sync_log(Database& db);

// Appends a checkpoint record (type Checkpoint, transaction 0, empty key and
// value, 33 bytes), syncs, records its sequence number as the last
// checkpoint and returns it. A failed sync returns the error (the record
// may already be in the file) and records nothing.
lirndb_core::Result<uint64_t> checkpoint_full(Database& db);

// Rewrites wal.log as one committed transaction holding the current
// committed state, plus the records of commits in flight (TxnWal::compact):
// every committed key survives the next open and the file sheds overwritten
// and deleted values. Refused in multi-process mode, where the log holds
// other processes' records: InvalidArgument.
lirndb_core::Status compact_log(Database& db);

// Prunes the versions that no snapshot can read any more: the memtable's
// garbage collection with the MVCC manager's minimum active timestamp as
// watermark (a live snapshot keeps what it reads). Returns the number of
// versions removed.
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

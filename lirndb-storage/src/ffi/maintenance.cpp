#include "lirndb-storage/src/ffi/maintenance.h"

#include <fmt/format.h>

#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/mvcc_concurrent.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_storage::ffi {

lirndb_core::Status sync_log(Database& db) {
  return db.storage().wal()->sync();
}

lirndb_core::Result<uint64_t> checkpoint_full(Database& db) {
  TxnWal& wal = *db.storage().wal();
  LIRNDB_ASSIGN_OR_RETURN(const uint64_t seq, wal.append(TxnWalEntry::marker(
                                                  lirndb_core::WalRecordType::Checkpoint, 0)));
  LIRNDB_RETURN_IF_ERROR(wal.sync());
  db.storage().last_checkpoint_lsn().store(seq);
  return seq;
}

lirndb_core::Status compact_log(Database& db) {
  if (db.concurrent()) {
    return lirndb_core::LirnDBError::InvalidArgument(
        "the log of a database open in multi-process mode is never rewritten");
  }
  return db.storage().wal()->compact();
}

uint64_t collect_garbage(Database& db) {
  DurableStorage& s = db.storage();
  return s.memtable().gc(s.mvcc()->min_active_ts());
}

StorageStats storage_stats(const Database& db) {
  return db.storage().stats();
}

std::string stats_json(const Database& db) {
  const StorageStats s = db.storage().stats();
  const UsageCounters& c = db.counters();
  return fmt::format(
      R"({{"memtable_size_bytes":{},"wal_size_bytes":{},"active_transactions":{},)"
      R"("min_active_snapshot":{},"last_checkpoint_lsn":{},"transactions_started":{},)"
      R"("transactions_committed":{},"transactions_aborted":{},"queries_executed":{},)"
      R"("bytes_written":{},"bytes_read":{}}})",
      s.memtable_size_bytes, s.wal_size_bytes, s.active_transactions, s.min_active_snapshot,
      s.last_checkpoint_lsn, c.transactions_started.load(), c.transactions_committed.load(),
      c.transactions_aborted.load(), c.queries_executed.load(), c.bytes_written.load(),
      c.bytes_read.load());
}

}  // namespace lirndb_storage::ffi

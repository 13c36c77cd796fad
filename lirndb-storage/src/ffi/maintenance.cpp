/*
 * Formats one database's statistics and usage counters as a single JSON object for the C
 * interface.
 */
#include "lirndb-storage/src/ffi/maintenance.h"

#include <fmt/format.h>

namespace lirndb_storage::ffi {

std::string stats_json(const Database& db) {
  const StorageStats s = db.stats();
  const UsageCounters& c = db.counters();
  // Adjacent literals join into one format string, where {{ and }} print single braces. Values
  // fill the {} slots by position, so a new field needs its name and its argument at the same
  // place in both lists.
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

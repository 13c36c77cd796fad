// lirndb_ exports of maintenance and statistics.
#include <cstddef>
#include <cstdint>

#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/maintenance.h"
#include "lirndb.h"

// Five 8-byte fields without padding, returned to the host by value. This is the C struct of
// lirndb.h, not lirndb_storage::StorageStats.
static_assert(sizeof(StorageStats) == 40);
static_assert(offsetof(StorageStats, memtable_size_bytes) == 0 &&
              offsetof(StorageStats, wal_size_bytes) == 8 &&
              offsetof(StorageStats, active_transactions) == 16 &&
              offsetof(StorageStats, min_active_snapshot) == 24 &&
              offsetof(StorageStats, last_checkpoint_lsn) == 32);

namespace {

// Common body of lirndb_checkpoint and lirndb_fsync, which therefore do exactly the same: a
// sync(). The call that runs the engine's checkpoint() is lirndb_checkpoint_full.
int32_t sync_export(DatabaseHandle* db) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    return d->sync().ok() ? 0 : -1;
  });
}

}  // namespace

extern "C" {

LIRNDB_EXPORT int32_t lirndb_checkpoint(DatabaseHandle* db) {
  return sync_export(db);
}

LIRNDB_EXPORT int32_t lirndb_fsync(DatabaseHandle* db) {
  return sync_export(db);
}

// Returns the value checkpoint() yields, with 0 standing for a missing database or a failed
// checkpoint.
LIRNDB_EXPORT uint64_t lirndb_checkpoint_full(DatabaseHandle* db) {
  return guarded<uint64_t>(0, [&]() -> uint64_t {
    Database* d = db_of(db);
    if (d == nullptr) return 0;
    auto seq = d->checkpoint();
    return seq.ok() ? *seq : 0;
  });
}

// Runs the engine's compact(); 0 means it succeeded, not how much was removed.
LIRNDB_EXPORT int32_t lirndb_truncate_wal(DatabaseHandle* db) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    return d->compact().ok() ? 0 : -1;
  });
}

// Failure is UINT64_MAX rather than 0, so that a result of 0 from gc() can still be told from an
// error.
LIRNDB_EXPORT uint64_t lirndb_gc(DatabaseHandle* db) {
  return guarded<uint64_t>(UINT64_MAX, [&]() -> uint64_t {
    Database* d = db_of(db);
    if (d == nullptr) return UINT64_MAX;
    return d->gc();
  });
}

LIRNDB_EXPORT StorageStats lirndb_stats(DatabaseHandle* db) {
  return guarded<StorageStats>(StorageStats{}, [&]() -> StorageStats {
    Database* d = db_of(db);
    if (d == nullptr) return StorageStats{};
    const lirndb_storage::StorageStats s = d->stats();
    // Copied field by field because the engine's struct and the C struct are separate types. The
    // initializer is positional, so its order must follow the C declaration; a swap of two fields
    // would still compile.
    return StorageStats{s.memtable_size_bytes, s.wal_size_bytes, s.active_transactions,
                        s.min_active_snapshot, s.last_checkpoint_lsn};
  });
}

LIRNDB_EXPORT char* lirndb_stats_json(DatabaseHandle* db, size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    // Without out_len the length could not be reported, so nothing is formatted or allocated.
    if (d == nullptr || out_len == nullptr) return nullptr;
    return lirndb_storage::ffi::return_text(lirndb_storage::ffi::stats_json(*d), out_len);
  });
}

}  // extern "C"

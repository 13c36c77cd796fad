// lirndb_ exports of namespaces: register, list, delete.
#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/namespaces.h"
#include "lirndb-storage/src/ffi/wall_clock.h"
#include "lirndb.h"

extern "C" {

// The registration time is taken here and passed in, so namespace_create itself reads no clock.
LIRNDB_EXPORT int32_t lirndb_namespace_create(DatabaseHandle* db, const char* name) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    const auto n = read_text(name);
    if (d == nullptr || !n) return -1;
    const auto now = lirndb_storage::ffi::unix_seconds();
    // An unreadable clock fails the call before any transaction begins, so no record with a
    // made-up time is written.
    if (!now) return -1;
    return lirndb_storage::ffi::namespace_create(*d, *n, *now).ok() ? 0 : -1;
  });
}

LIRNDB_EXPORT char* lirndb_namespace_list(DatabaseHandle* db, size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || out_len == nullptr) return nullptr;
    auto text = lirndb_storage::ffi::namespace_list(*d);
    if (!text.ok()) return nullptr;
    // An empty registry gives the text [], so nullptr means failure. The host frees the text with
    // lirndb_free_string.
    return lirndb_storage::ffi::return_text(*text, out_len);
  });
}

// -1 covers a bad name as well as a failed deletion; in both cases the namespace's records and
// indexes stay as they were.
LIRNDB_EXPORT int32_t lirndb_namespace_delete(DatabaseHandle* db, const char* name) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    const auto n = read_text(name);
    if (d == nullptr || !n) return -1;
    return lirndb_storage::ffi::namespace_delete(*d, *n).ok() ? 0 : -1;
  });
}

}  // extern "C"

// lirndb_ exports of the handle lifecycle: open, close, shutdown, path.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "lirndb-core/utf8.h"
#include "lirndb-storage/src/ffi/collection_registry.h"
#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/lifecycle.h"
#include "lirndb.h"

// OpenConfig arrives by value from the host, so its layout is part of the binary interface.
static_assert(sizeof(OpenConfig) == 24);
// The 8-byte size needs its own alignment, which leaves bytes 4 to 7 as padding. A new field must
// not move the existing ones, or hosts built against the header would have settings read from the
// wrong bytes.
static_assert(offsetof(OpenConfig, flush_setting) == 0 &&
              offsetof(OpenConfig, flush_setting_set) == 1 &&
              offsetof(OpenConfig, sync_mode) == 2 && offsetof(OpenConfig, sync_mode_set) == 3 &&
              offsetof(OpenConfig, memtable_size_bytes) == 8 &&
              offsetof(OpenConfig, group_commit) == 16 &&
              offsetof(OpenConfig, group_commit_set) == 17 &&
              offsetof(OpenConfig, index_policy) == 18 &&
              offsetof(OpenConfig, index_policy_set) == 19);

using lirndb_storage::DatabaseConfig;

namespace {

// The directory path of an open call: UTF-8 and not empty (an empty path
// would make the working directory the database).
std::optional<std::string_view> read_path(const char* path) {
  auto p = read_text(path);
  if (!p || p->empty()) return std::nullopt;
  return p;
}

// Both plain and configured opens end here. A bad path and a failed open give the same nullptr.
DatabaseHandle* open_with(const char* path, const DatabaseConfig& config) {
  auto p = read_path(path);
  if (!p) return nullptr;
  auto db = Database::open_with_config(std::filesystem::path(*p), config);
  if (!db.ok()) return nullptr;
  // The handle is a heap cell that takes over the opened database; the host owns it until
  // lirndb_close deletes it.
  return new DatabaseHandle{std::move(db).value()};
}

}  // namespace

extern "C" {

LIRNDB_EXPORT DatabaseHandle* lirndb_open(const char* path) {
  return guarded<DatabaseHandle*>(
      nullptr, [&] { return open_with(path, lirndb_storage::ffi::default_open_config()); });
}

LIRNDB_EXPORT DatabaseHandle* lirndb_open_with_config(const char* path, OpenConfig config) {
  // The configuration is built inside the lambda, so that step runs under guarded too.
  return guarded<DatabaseHandle*>(
      nullptr, [&] { return open_with(path, lirndb_storage::ffi::apply_open_config(config)); });
}

LIRNDB_EXPORT DatabaseHandle* lirndb_open_concurrent(const char* path) {
  return guarded<DatabaseHandle*>(nullptr, [&]() -> DatabaseHandle* {
    auto p = read_path(path);
    if (!p) return nullptr;
    auto db = Database::open_concurrent(std::filesystem::path(*p));
    if (!db.ok()) return nullptr;
    // Must come before the next line, which moves the database out of db. A throw here also leaves
    // no handle cell behind to free.
    lirndb_storage::ffi::follow_collections_elsewhere(*db);
    return new DatabaseHandle{std::move(db).value()};
  });
}

// Releases the database first and the cell second. The pointer dangles afterwards, so a second
// close with it is not allowed; null is accepted and does nothing.
LIRNDB_EXPORT void lirndb_close(DatabaseHandle* db) {
  if (db == nullptr) return;
  // The cell goes whatever the database's release does.
  lirndb_storage::ffi::guarded_void([&] { db->db.reset(); });
  delete db;
}

// Unlike lirndb_close this reports failure and leaves the handle allocated, so the host still has
// to close it.
LIRNDB_EXPORT int32_t lirndb_shutdown(DatabaseHandle* db) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    return d->shutdown().ok() ? 0 : -1;
  });
}

LIRNDB_EXPORT char* lirndb_path(DatabaseHandle* db, size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || out_len == nullptr) return nullptr;
    // The native path may hold bytes that are not UTF-8, hence the lossy conversion: the text can
    // differ from the real path. The host frees it with lirndb_free_string.
    return lirndb_storage::ffi::return_text(lirndb_core::utf8_lossy(d->path().native()), out_len);
  });
}

LIRNDB_EXPORT uint8_t lirndb_is_concurrent(DatabaseHandle* db) {
  Database* d = db_of(db);
  return d != nullptr && d->concurrent() ? 1 : 0;
}

}  // extern "C"

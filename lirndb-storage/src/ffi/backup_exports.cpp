// lirndb_ exports of backup and restore.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "lirndb-storage/src/database_backup.h"
#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb.h"

extern "C" {

// Returns 0 on success. A null database, an unreadable path text and a failed backup all give -1,
// so the code alone does not say which it was.
LIRNDB_EXPORT int32_t lirndb_backup_create(DatabaseHandle* db, const char* backup_dir) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    const auto dir = read_text(backup_dir);
    if (d == nullptr || !dir) return -1;
    return lirndb_storage::backup_create(*d, std::filesystem::path(*dir)).ok() ? 0 : -1;
  });
}

// The lambda names its return type because its returns mix nullptr and char*, which deduction
// would reject. A null out_len is refused before the listing is made.
LIRNDB_EXPORT char* lirndb_backup_list(const char* root, size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    const auto dir = read_text(root);
    if (!dir || out_len == nullptr) return nullptr;
    auto json = lirndb_storage::backup_list_json(std::filesystem::path(*dir));
    if (!json.ok()) return nullptr;
    return return_text(*json, out_len);
  });
}

LIRNDB_EXPORT int32_t lirndb_backup_restore(DatabaseHandle* db, const char* backup_dir) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    const auto dir = read_text(backup_dir);
    if (d == nullptr || !dir) return -1;
    return lirndb_storage::backup_restore(*d, std::filesystem::path(*dir)).ok() ? 0 : -1;
  });
}

// Three results: 1 for intact, 0 when the check ran and found another state, -1 when it could not
// run. Callers must compare with 1, since -1 is also non-zero.
LIRNDB_EXPORT int32_t lirndb_backup_verify(const char* backup_dir) {
  return guarded<int32_t>(-1, [&] {
    const auto dir = read_text(backup_dir);
    if (!dir) return -1;
    auto state = lirndb_storage::backup_verify(std::filesystem::path(*dir));
    if (!state.ok()) return -1;
    return *state == lirndb_storage::BackupState::kIntact ? 1 : 0;
  });
}

}  // extern "C"

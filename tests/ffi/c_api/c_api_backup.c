/* Backup and restore: create, list, verify, restore into a second database,
 * and the refusals. */
#include "c_api.h"

/* Commits one key, backs the open database up, and restores that backup into a second database.
   The restored handle is closed and opened again before the key is looked up, so the data has to
   survive a reopen. Refusals are tried between these steps on the same handles, which must still
   work afterwards. */
void c_api_backup(const char* root) {
  char db_path[4096], backups[4200], backup_path[4300], restored_path[4200];
  snprintf(db_path, sizeof db_path, "%s/db", root);
  snprintf(backups, sizeof backups, "%s/backups", root);
  snprintf(backup_path, sizeof backup_path, "%s/first", backups);
  snprintf(restored_path, sizeof restored_path, "%s/restored", root);
  DatabaseHandle* db = lirndb_open(db_path);
  CHECK(db != NULL);
  TxnHandle t = lirndb_begin_txn(db);
  CHECK(lirndb_put(db, t, B("k"), 1, B("v"), 1) == 0);
  CHECK(commit_ok(db, t));
  CHECK(lirndb_backup_create(db, backup_path) == 0);
  CHECK(lirndb_backup_create(db, db_path) == -1);
  CHECK(lirndb_backup_create(NULL, backup_path) == -1);
  CHECK(lirndb_backup_verify(backup_path) == 1);
  CHECK(lirndb_backup_verify(db_path) == -1);

  size_t len = 0;
  char* list = lirndb_backup_list(backups, &len);
  /* 24 is the length of the fixed start, 10 characters of JSON and 14 of name, so the rest of the
     name stays open. The listed name is not the directory name "first". */
  CHECK(list != NULL && len == strlen(list) &&
        strncmp(list, "[{\"name\":\"lirndb-backup-", 24) == 0);
  lirndb_free_string(list);
  CHECK(lirndb_backup_list(NULL, &len) == NULL);

  DatabaseHandle* other = lirndb_open(restored_path);
  CHECK(other != NULL);
  CHECK(lirndb_backup_restore(other, backup_path) == 0);
  CHECK(lirndb_backup_restore(other, restored_path) == -1);
  lirndb_close(other);
  other = lirndb_open(restored_path);
  CHECK(other != NULL);
  t = lirndb_begin_read_only(other);
  CHECK(lirndb_exists(other, t, B("k"), 1) == 1);
  CHECK(commit_ok(other, t));
  lirndb_close(other);
  lirndb_close(db);
}

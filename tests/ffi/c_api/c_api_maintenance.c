/* Maintenance and statistics: syncs, checkpoint records, log compaction,
 * garbage collection, and the statistics record and text. */
#include "c_api.h"

/* Walks one database through its maintenance calls in a fixed order, because the expected sizes
   and record numbers depend on what ran before. put_one commits each write in its own transaction,
   so three writes count as three commits. The database is then reopened to show that the data
   survives the shortened log. */
static void put_one(DatabaseHandle* db, const char* k, const char* v) {
  TxnHandle t = lirndb_begin_txn(db);
  CHECK(lirndb_put(db, t, B(k), strlen(k), B(v), strlen(v)) == 0);
  CHECK(commit_ok(db, t));
}

void c_api_maintenance(const char* root) {
  DatabaseHandle* db = lirndb_open(root);
  CHECK(db != NULL);
  CHECK(lirndb_checkpoint_full(db) == 0);
  StorageStats s = lirndb_stats(db);
  CHECK(s.wal_size_bytes == 33 && s.last_checkpoint_lsn == 0);
  put_one(db, "a", "1");
  put_one(db, "a", "2");
  put_one(db, "b", "3");
  CHECK(lirndb_checkpoint(db) == 0);
  CHECK(lirndb_fsync(db) == 0);
  /* The full checkpoint returns the number that the statistics then report; 10 holds for exactly
     this sequence of calls. */
  CHECK(lirndb_checkpoint_full(db) == 10);
  CHECK(lirndb_stats(db).last_checkpoint_lsn == 10);
  CHECK(lirndb_gc(db) != UINT64_MAX);

  const uint64_t before = lirndb_stats(db).wal_size_bytes;
  CHECK(lirndb_truncate_wal(db) == 0);
  CHECK(lirndb_stats(db).wal_size_bytes < before);
  size_t len = 0;
  char* json = lirndb_stats_json(db, &len);
  /* The first 23 characters are the opening brace, the quoted field name and its colon. */
  CHECK(json != NULL && len == strlen(json) &&
        strncmp(json, "{\"memtable_size_bytes\":", 23) == 0 &&
        strstr(json, "\"transactions_committed\":3,") != NULL);
  lirndb_free_string(json);
  lirndb_close(db);

  db = lirndb_open(root);
  CHECK(db != NULL);
  TxnHandle t = lirndb_begin_read_only(db);
  uint8_t* v = NULL;
  size_t n = 0;
  CHECK(lirndb_get(db, t, B("a"), 1, &v, &n) == 0 && n == 1 && v[0] == '2');
  lirndb_free_bytes(v, n);
  CHECK(commit_ok(db, t));
  lirndb_close(db);

  s = lirndb_stats(NULL);
  CHECK(s.memtable_size_bytes == 0 && s.wal_size_bytes == 0 && s.active_transactions == 0 &&
        s.min_active_snapshot == 0 && s.last_checkpoint_lsn == 0);
  CHECK(lirndb_checkpoint(NULL) == -1 && lirndb_fsync(NULL) == -1);
  /* Zero is also what the empty database returned above, so it does not single out a NULL handle. */
  CHECK(lirndb_checkpoint_full(NULL) == 0);
  CHECK(lirndb_truncate_wal(NULL) == -1);
  CHECK(lirndb_gc(NULL) == UINT64_MAX);
  CHECK(lirndb_stats_json(NULL, &len) == NULL);
}

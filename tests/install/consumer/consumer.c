/* A program of a project that uses an installed LirnDB: opens the database in
 * the directory it is given, commits one key, and reads it back after opening
 * the database again. Prints "ok", or what failed and exits 1. */
#include <stdio.h>
#include <string.h>

#include <lirndb.h>

static int fail(const char* what) {
  fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  static const uint8_t key[] = "installed";
  static const uint8_t value[] = "and found again";
  if (argc != 2) return fail("usage: consumer <database directory>");

  DatabaseHandle* db = lirndb_open(argv[1]);
  if (db == NULL) return fail("lirndb_open failed");
  TxnHandle txn = lirndb_begin_txn(db);
  if (lirndb_put(db, txn, key, sizeof key - 1, value, sizeof value - 1) != 0) {
    return fail("lirndb_put failed");
  }
  if (lirndb_commit(db, txn).status != 0) return fail("lirndb_commit failed");
  lirndb_close(db);

  db = lirndb_open(argv[1]);
  if (db == NULL) return fail("lirndb_open failed the second time");
  TxnHandle read = lirndb_begin_read_only(db);
  uint8_t* got = NULL;
  size_t got_len = 0;
  int32_t rc = lirndb_get(db, read, key, sizeof key - 1, &got, &got_len);
  int same = rc == 0 && got_len == sizeof value - 1 && memcmp(got, value, got_len) == 0;
  if (rc == 0) lirndb_free_bytes(got, got_len);
  lirndb_abort(db, read);
  lirndb_close(db);
  if (!same) return fail("the committed key did not read back");
  puts("ok");
  return 0;
}

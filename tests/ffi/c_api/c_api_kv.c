/* Handles, transactions, key-value and batch calls, scans, and two forked
 * children writing one multi-process directory at once. */
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_api.h"

/* Covers opening and settings, transactions, batches and scans in one process, then two forked
   writers sharing one directory. Each test opens its own database under its root and hands no
   state to the next. In the data calls 0 means done, 1 not found or at the end, and -1 refused;
   buffers that come back are released by the caller. The lifecycle test goes first through a
   default open, then a configured one, and ends with null arguments. */
void c_api_lifecycle(const char* root) {
  char path[4096];
  /* The missing parent directories have to be created by the open. */
  snprintf(path, sizeof path, "%s/new/nested/db", root);
  DatabaseHandle* db = lirndb_open(path);
  CHECK(db != NULL);
  CHECK(lirndb_is_concurrent(db) == 0);
  size_t len = 0;
  char* p = lirndb_path(db, &len);
  CHECK(p != NULL && strcmp(p, path) == 0 && len == strlen(path));
  lirndb_free_string(p);
  CHECK(lirndb_path(db, NULL) == NULL);
  CHECK(lirndb_shutdown(db) == 0);
  /* A second shutdown succeeds as well, and the handle still takes the write below, which must be
     found after the next open. */
  CHECK(lirndb_shutdown(db) == 0);
  TxnHandle t = lirndb_begin_txn(db);
  CHECK(lirndb_put(db, t, B("k"), 1, B("v"), 1) == 0);
  CHECK(commit_ok(db, t));
  lirndb_close(db);
  char marker[4200];
  snprintf(marker, sizeof marker, "%s/.clean_shutdown", path);
  struct stat st;
  CHECK(stat(marker, &st) == 0);

  /* Settings: every flag, each clamped as documented; the data written
   * under one configuration reads back under another. */
  OpenConfig cfg;
  /* Zeroing first leaves each member not named below at zero. */
  memset(&cfg, 0, sizeof cfg);
  cfg.sync_mode = 7;
  cfg.sync_mode_set = 1;
  cfg.index_policy = 9;
  cfg.index_policy_set = 1;
  cfg.group_commit = 0;
  cfg.group_commit_set = 1;
  cfg.flush_setting = 3;
  cfg.flush_setting_set = 1;
  cfg.memtable_size_bytes = 1 << 20;
  db = lirndb_open_with_config(path, cfg);
  CHECK(db != NULL);
  t = lirndb_begin_read_only(db);
  CHECK(lirndb_exists(db, t, B("k"), 1) == 1);
  CHECK(commit_ok(db, t));
  lirndb_close(db);

  CHECK(lirndb_open(NULL) == NULL);
  /* The byte 0xFF cannot occur in UTF-8, so the path is refused. */
  CHECK(lirndb_open("\xff") == NULL);
  CHECK(lirndb_open_with_config(NULL, cfg) == NULL);
  CHECK(lirndb_open_concurrent(NULL) == NULL);
  CHECK(lirndb_shutdown(NULL) == -1);
  CHECK(lirndb_is_concurrent(NULL) == 0);
  lirndb_close(NULL);
  lirndb_free_string(NULL);
  lirndb_free_bytes(NULL, 5);
}

/* Transaction t stays open through nearly the whole test, so its reads see its own uncommitted
   writes and deletes. */
void c_api_kv(const char* root) {
  char path[4096];
  snprintf(path, sizeof path, "%s/kv", root);
  DatabaseHandle* db = lirndb_open(path);
  CHECK(db != NULL);
  if (db == NULL) return;

  TxnHandle none = lirndb_begin_txn(NULL);
  /* A failed begin returns a handle of zeros; real transaction ids are checked below to be
     nonzero. */
  CHECK(none.txn_id == 0 && none.snapshot_ts == 0);
  CHECK(lirndb_commit(NULL, none).status == -1);

  TxnHandle t = lirndb_begin_txn(db);
  CHECK(t.txn_id != 0 && t.txn_id == t.snapshot_ts);
  TxnHandle w = lirndb_begin_write_only(db);
  CHECK(w.txn_id != 0 && w.txn_id != t.txn_id);
  CHECK(lirndb_abort(db, w) == 0);

  CHECK(lirndb_put(db, t, B("empty"), 5, B(""), 0) == 0);
  /* An empty value needs a non-null pointer: B("") with length 0 is stored, NULL with length 0 is
     refused. */
  CHECK(lirndb_put(db, t, B("k"), 1, NULL, 0) == -1);
  CHECK(lirndb_put(db, t, NULL, 0, B("v"), 1) == -1);
  CHECK(lirndb_put_path(db, t, "a/path1", B("pv"), 2) == 0);
  CHECK(lirndb_put_path(db, t, "\xff", B("pv"), 2) == -1);

  uint8_t* out = NULL;
  size_t out_len = 99;
  CHECK(lirndb_get(db, t, B("empty"), 5, &out, &out_len) == 0);
  /* An empty value differs from a missing key: status 0 and a non-null pointer with length 0,
     against status 1. */
  CHECK(out != NULL && out_len == 0);
  lirndb_free_bytes(out, out_len);
  CHECK(lirndb_exists(db, t, B("empty"), 5) == 1);
  /* A path is stored under its own bytes, so the plain get finds it with the 7-byte key. */
  CHECK(lirndb_get(db, t, B("a/path1"), 7, &out, &out_len) == 0);
  CHECK(out_len == 2 && memcmp(out, "pv", 2) == 0);
  lirndb_free_bytes(out, out_len);
  CHECK(lirndb_get_path(db, t, "a/path1", &out, &out_len) == 0);
  lirndb_free_bytes(out, out_len);

  /* Uncommitted writes are the writer's alone. */
  TxnHandle other = lirndb_begin_txn(db);
  /* A marker address that is not dereferenced; it shows that a miss leaves the output pointer
     alone. */
  uint8_t* untouched = (uint8_t*)0x1;
  CHECK(lirndb_get(db, other, B("empty"), 5, &untouched, &out_len) == 1);
  CHECK(untouched == (uint8_t*)0x1);
  CHECK(commit_ok(db, other));

  CHECK(lirndb_delete(db, t, B("empty"), 5) == 0);
  CHECK(lirndb_get(db, t, B("empty"), 5, &out, &out_len) == 1);
  CHECK(lirndb_exists(db, t, B("empty"), 5) == 0);
  CHECK(lirndb_delete_path(db, t, "a/path1") == 0);
  CHECK(lirndb_get_path(db, t, "a/path1", &out, &out_len) == 1);
  CHECK(lirndb_delete(db, t, NULL, 0) == -1);
  CHECK(lirndb_delete_path(db, t, NULL) == -1);
  CHECK(lirndb_get_path(db, t, "\xff", &out, &out_len) == -1);
  CHECK(lirndb_get(db, t, B("k"), 1, NULL, &out_len) == -1);

  /* Batches, in the documented wire formats. */
  uint8_t put[64];
  size_t n = 0;
  /* The batch starts with a count, then for each entry the key length, value length, key and
     value, with lengths as 4 little-endian bytes. The two entries make 4 + 11 + 12 = 27 bytes. The
     count claims 3, so the call has to stop at the end of the data. */
  put_u32(put + n, 3);
  n += 4;
  const char* kv[][2] = {{"b1", "x"}, {"b2", "yy"}};
  for (int i = 0; i < 2; ++i) {
    put_u32(put + n, (uint32_t)strlen(kv[i][0]));
    put_u32(put + n + 4, (uint32_t)strlen(kv[i][1]));
    n += 8;
    memcpy(put + n, kv[i][0], strlen(kv[i][0]));
    n += strlen(kv[i][0]);
    memcpy(put + n, kv[i][1], strlen(kv[i][1]));
    n += strlen(kv[i][1]);
  }
  CHECK(lirndb_put_many(db, t, put, n) == 2); /* count 3, two entries */
  /* Three bytes cannot hold the 4-byte count. */
  CHECK(lirndb_put_many(db, t, put, 3) == -1);
  CHECK(lirndb_put_many(db, t, NULL, 8) == -1);

  uint8_t keys[32];
  n = 0;
  /* Keys are packed as a count, then a length and the bytes for each key: one present, one
     missing, and one whose 10 bytes do not follow. */
  put_u32(keys, 3);
  n = 4;
  put_u32(keys + n, 2);
  memcpy(keys + n + 4, "b1", 2);
  n += 6;
  put_u32(keys + n, 2);
  memcpy(keys + n + 4, "zz", 2);
  n += 6;
  put_u32(keys + n, 10); /* cut off */
  n += 4;
  CHECK(lirndb_get_many(db, t, keys, n, &out, &out_len) == 0);
  /* The reply is the count 3, then a status byte per key: 0 for b1 with length 1 and its value x,
     1 for the missing zz, and 2 for the key cut off. */
  const uint8_t expect[] = {3, 0, 0, 0, 0, 1, 0, 0, 0, 'x', 1, 2};
  CHECK(out_len == sizeof expect && memcmp(out, expect, sizeof expect) == 0);
  lirndb_free_bytes(out, out_len);
  /* The missing zz is counted along with b1; the key cut off is not. */
  CHECK(lirndb_delete_many(db, t, keys, n) == 2);
  CHECK(lirndb_delete_many(db, t, keys, 2) == -1);
  CHECK(lirndb_get_many(db, t, keys, n, NULL, &out_len) == -1);
  CHECK(commit_ok(db, t));
  CHECK(lirndb_abort(db, t) == -1); /* already ended */
  CHECK(lirndb_abort(NULL, t) == -1);
  lirndb_close(db);
}

void c_api_scans(const char* root) {
  char path[4096];
  snprintf(path, sizeof path, "%s/scans", root);
  DatabaseHandle* db = lirndb_open(path);
  CHECK(db != NULL);
  if (db == NULL) return;

  TxnHandle t = lirndb_begin_txn(db);
  const char* ks[] = {"sa", "sb", "sc", "sd"};
  for (int i = 0; i < 4; ++i) CHECK(lirndb_put(db, t, B(ks[i]), 2, B("v"), 1) == 0);
  CHECK(lirndb_put_path(db, t, "sq/one", B("q\"1"), 3) == 0);
  CHECK(commit_ok(db, t));

  t = lirndb_begin_read_only(db);
  /* The end key is excluded, so sb to sd gives sb and sc. */
  ScanIterator* it = lirndb_scan(db, t, B("sb"), 2, B("sd"), 2);
  CHECK(it != NULL);
  uint8_t *k, *v;
  size_t kl, vl;
  int pairs = 0;
  while (lirndb_scan_next(it, &k, &kl, &v, &vl) == 0) {
    ++pairs;
    lirndb_free_bytes(k, kl);
    lirndb_free_bytes(v, vl);
  }
  CHECK(pairs == 2);
  /* A finished iterator keeps reporting the end. */
  CHECK(lirndb_scan_next(it, &k, &kl, &v, &vl) == 1);
  CHECK(lirndb_scan_next(it, NULL, &kl, &v, &vl) == -1);
  lirndb_scan_free(it);

  /* A reversed range gives an empty iterator, not NULL. */
  it = lirndb_scan(db, t, B("sd"), 2, B("sa"), 2);
  CHECK(it != NULL && lirndb_scan_next(it, &k, &kl, &v, &vl) == 1);
  lirndb_scan_free(it);
  CHECK(lirndb_scan(NULL, t, NULL, 0, NULL, 0) == NULL);

  /* A prefix of one byte is refused, while two bytes are accepted below. */
  CHECK(lirndb_scan_prefix(db, t, B("s"), 1) == NULL);
  CHECK(lirndb_scan_prefix(db, t, NULL, 0) == NULL);
  it = lirndb_scan_prefix(db, t, B("sa"), 2);
  CHECK(it != NULL);
  uint8_t* batch;
  size_t blen;
  CHECK(lirndb_scan_batch(it, 0, &batch, &blen) == -1);
  CHECK(lirndb_scan_batch(it, 5, &batch, &blen) == 0);
  /* The batch holds a 4-byte count, an end flag, then 8 bytes of lengths, the 2-byte key and the
     1-byte value: 16 in all. The flag is already 1 because one pair was left and five were asked
     for. */
  CHECK(blen == 5 + 8 + 2 + 1 && get_u32(batch) == 1 && batch[4] == 1);
  lirndb_free_bytes(batch, blen);
  /* At the end the status is 1, yet a 5-byte header is still returned and must be freed. */
  CHECK(lirndb_scan_batch(it, 5, &batch, &blen) == 1);
  CHECK(blen == 5 && get_u32(batch) == 0 && batch[4] == 1);
  lirndb_free_bytes(batch, blen);
  lirndb_scan_free(it);
  lirndb_scan_free(NULL);

  size_t len = 0;
  char* json = lirndb_scan_path(db, t, "sq/", &len);
  /* The quote within the value comes back escaped in the JSON. */
  CHECK(json != NULL && strcmp(json, "[{\"path\":\"sq/one\",\"value\":\"q\\\"1\"}]") == 0);
  CHECK(json != NULL && len == strlen(json));
  lirndb_free_string(json);
  json = lirndb_scan_path(db, t, "zz", &len);
  CHECK(json != NULL && strcmp(json, "[]") == 0 && len == 2);
  lirndb_free_string(json);
  CHECK(lirndb_scan_path(db, t, "s", &len) == NULL);
  CHECK(lirndb_scan_path(db, t, NULL, &len) == NULL);
  CHECK(lirndb_scan_path(db, t, "sq", NULL) == NULL);
  CHECK(commit_ok(db, t));
  lirndb_close(db);
}

/* A child writes `commits` one-key transactions and reports how many were
 * acknowledged through its exit status. */
static int child_writer(const char* path, int writer, int commits) {
  DatabaseHandle* db = lirndb_open_concurrent(path);
  /* An exit status keeps 8 bits, so 255 can stand for a failed open, apart from the counts 0 to
     100. */
  if (db == NULL) return 255;
  int acked = 0;
  for (int c = 0; c < commits; ++c) {
    char key[32];
    snprintf(key, sizeof key, "w%d/%03d", writer, c);
    TxnHandle t = lirndb_begin_txn(db);
    if (lirndb_put_path(db, t, key, B("v"), 1) != 0) {
      /* A failed put ends its transaction and is not counted, so the total falls short of commits. */
      lirndb_abort(db, t);
      continue;
    }
    if (commit_ok(db, t)) ++acked;
  }
  lirndb_close(db);
  return acked;
}

/* The parent closes its handle before forking, so each child opens the directory for itself and no
   open handle is carried across the fork. */
void c_api_multi_process(const char* root) {
  char path[4096];
  snprintf(path, sizeof path, "%s/mp", root);
  DatabaseHandle* db = lirndb_open_concurrent(path);
  CHECK(db != NULL);
  CHECK(lirndb_is_concurrent(db) == 1);
  lirndb_close(db);

  enum { kCommits = 100 };
  pid_t kids[2];
  for (int w = 0; w < 2; ++w) {
    kids[w] = fork();
    /* _exit ends the child here, without running the parent's exit handlers or flushing copied
       stdio buffers a second time. */
    if (kids[w] == 0) _exit(child_writer(path, w, kCommits));
  }
  /* -1 remains if a child was killed or the wait failed, so the check below fails. */
  int acked[2] = {-1, -1};
  for (int w = 0; w < 2; ++w) {
    int status = 0;
    if (waitpid(kids[w], &status, 0) == kids[w] && WIFEXITED(status)) {
      acked[w] = WEXITSTATUS(status);
    }
  }
  CHECK(acked[0] == kCommits && acked[1] == kCommits);

  db = lirndb_open_concurrent(path);
  CHECK(db != NULL);
  TxnHandle t = lirndb_begin_read_only(db);
  int found = 0;
  for (int w = 0; w < 2; ++w) {
    for (int c = 0; c < kCommits; ++c) {
      char key[32];
      snprintf(key, sizeof key, "w%d/%03d", w, c);
      uint8_t* out;
      size_t len;
      if (lirndb_get_path(db, t, key, &out, &len) == 0) {
        ++found;
        lirndb_free_bytes(out, len);
      }
    }
  }
  /* Acknowledged commits must also be readable: a fresh open has to find the 100 keys of each
     writer, 200 together. */
  CHECK(found == 2 * kCommits);
  CHECK(commit_ok(db, t));
  lirndb_close(db);
}

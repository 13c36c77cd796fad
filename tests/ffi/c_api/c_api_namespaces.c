/* Namespaces: register, list, delete. */
#include "c_api.h"

/* Registers names, stores keys under them and deletes one name, checking after each stage what is
   listed and what is still stored. The keys are chosen so that one namespace name is a plain
   prefix of another key. */
void c_api_namespaces(const char* root) {
  char path[4096];
  snprintf(path, sizeof path, "%s/db", root);
  DatabaseHandle* db = lirndb_open(path);
  CHECK(db != NULL);
  CHECK(lirndb_namespace_create(db, "beta") == 0);
  CHECK(lirndb_namespace_create(db, "alpha") == 0);
  CHECK(lirndb_namespace_create(db, "a/b") == -1);
  CHECK(lirndb_namespace_create(db, "_graph") == -1);
  CHECK(lirndb_namespace_create(NULL, "x") == -1);
  TxnHandle t = lirndb_begin_txn(db);
  CHECK(lirndb_put(db, t, B("alpha/k"), 7, B("v"), 1) == 0);
  CHECK(lirndb_put(db, t, B("alphabet/k"), 10, B("v"), 1) == 0);
  CHECK(commit_ok(db, t));

  size_t len = 0;
  char* list = lirndb_namespace_list(db, &len);
  /* The list is sorted, as beta was created first, and writing alphabet/k has not registered a
     name. */
  CHECK(list != NULL && strcmp(list, "[\"alpha\",\"beta\"]") == 0 && len == strlen(list));
  lirndb_free_string(list);
  CHECK(lirndb_namespace_list(db, NULL) == NULL);

  CHECK(lirndb_namespace_delete(db, "alpha") == 0);
  CHECK(lirndb_namespace_delete(db, "") == -1);
  t = lirndb_begin_read_only(db);
  CHECK(lirndb_exists(db, t, B("alpha/k"), 7) == 0);
  /* Deletion must match up to the slash; a bare prefix match on alpha would take this key too. */
  CHECK(lirndb_exists(db, t, B("alphabet/k"), 10) == 1);
  CHECK(commit_ok(db, t));
  list = lirndb_namespace_list(db, &len);
  CHECK(list != NULL && strcmp(list, "[\"beta\"]") == 0);
  lirndb_free_string(list);
  lirndb_close(db);
}

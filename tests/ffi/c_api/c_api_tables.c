/* Tables, SQL and settings: the schema reports, the SQL call, index
 * policies and the compression setting. */
#include "c_api.h"

/* Checks the results of the SQL, schema, index policy and compression calls on a database that has
   no tables, then the distinct values that stand for a NULL handle. */
void c_api_tables(const char* root) {
  DatabaseHandle* db = lirndb_open(root);
  CHECK(db != NULL);
  size_t len = 0;
  TxnHandle t = lirndb_begin_txn(db);
  CHECK(lirndb_execute_sql(db, t, "SELECT 1", &len) == NULL);
  CHECK(lirndb_execute_sql(db, t, "\xff", &len) == NULL);
  CHECK(commit_ok(db, t));

  char* tables = lirndb_list_tables(db, &len);
  CHECK(tables != NULL && strcmp(tables, "[]") == 0 && len == 2);
  lirndb_free_string(tables);
  CHECK(lirndb_get_table_schema(db, "users", &len) == NULL);

  /* A policy is kept by name, so it can be set although no table users exists. */
  CHECK(lirndb_set_table_index_policy(db, "users", 3) == 0);
  CHECK(lirndb_get_table_index_policy(db, "users") == 3);
  CHECK(lirndb_set_table_index_policy(db, "users", 4) == -2);
  /* The name is judged before the policy: both are bad here, and the answer is -1 rather than -2. */
  CHECK(lirndb_set_table_index_policy(db, "\xff", 9) == -1);
  CHECK(lirndb_get_table_index_policy(db, "other") == 1);
  CHECK(lirndb_get_table_index_policy(NULL, "users") == 255);

  CHECK(lirndb_get_compression(db) == 0);
  CHECK(lirndb_set_compression(db, 7) == 0);
  CHECK(lirndb_get_compression(db) == 7);
  CHECK(lirndb_get_compression(NULL) == 255);
  CHECK(lirndb_set_compression(NULL, 7) == -1);
  lirndb_close(db);
}

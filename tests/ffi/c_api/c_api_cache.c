/* The semantic cache: put, get by similarity, delete, clear, stats. */
#include "c_api.h"

/* Puts two entries at right angles to each other into one named cache, so that each vector can
   match just its own entry, then reads, counts and removes them. Later counts depend on the
   earlier steps. */
void c_api_cache(const char* root) {
  char path[4096];
  snprintf(path, sizeof path, "%s/db", root);
  DatabaseHandle* db = lirndb_open(path);
  CHECK(db != NULL);
  const float a[3] = {1.0f, 0.0f, 0.0f};
  const float b[3] = {0.0f, 1.0f, 0.0f};
  CHECK(lirndb_cache_put(db, "answers", "q1", "say \"one\"", a, 3, 0) == 0);
  CHECK(lirndb_cache_put(db, "answers", "q2", "two", b, 3, 3600) == 0);
  CHECK(lirndb_cache_put(db, "answers", "q3", "x", NULL, 0, 0) == -1);

  size_t len = 0;
  char* v = lirndb_cache_get(db, "answers", a, 3, &len, 0.99f);
  CHECK(v != NULL && strcmp(v, "say \"one\"") == 0 && len == strlen(v));
  lirndb_free_string(v);
  v = lirndb_cache_get(db, "answers", b, 3, &len, 0.99f);
  CHECK(v != NULL && strcmp(v, "two") == 0);
  lirndb_free_string(v);
  const float far[3] = {0.0f, 0.0f, 1.0f};
  CHECK(lirndb_cache_get(db, "answers", far, 3, &len, 0.9f) == NULL);
  /* Even a threshold of 0 finds nothing when the query has two floats and the entries have three. */
  CHECK(lirndb_cache_get(db, "answers", a, 2, &len, 0.0f) == NULL);

  char* stats = lirndb_cache_stats(db, "answers", &len);
  /* Two entries, so the refused put of q3 left nothing behind. */
  CHECK(stats != NULL && strstr(stats, "\"cache_name\":\"answers\",\"total_entries\":2,") != NULL);
  lirndb_free_string(stats);
  CHECK(lirndb_cache_stats(db, "answers", NULL) == NULL);

  CHECK(lirndb_cache_delete(db, "answers", "q1") == 0);
  CHECK(lirndb_cache_delete(db, "answers", "q1") == 1);
  CHECK(lirndb_cache_delete(db, NULL, "q1") == -1);
  /* Clear returns how many entries it removed: q1 is already gone, so q2 makes 1, and a second
     clear gives 0. */
  CHECK(lirndb_cache_clear(db, "answers") == 1);
  CHECK(lirndb_cache_clear(db, "answers") == 0);
  CHECK(lirndb_cache_clear(NULL, "answers") == -1);
  lirndb_close(db);
}

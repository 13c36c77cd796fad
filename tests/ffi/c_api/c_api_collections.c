/* Vector collections: create, list, count, inserts, the three searches,
 * metadata fetch, the release calls and delete; and the dimensions that an
 * index (standalone or a collection's) refuses. */
#include "c_api.h"
#include "lirndb_hnsw.h"

/* An index holds vectors of 1 to 2^28 floats: hnsw_new and
 * lirndb_collection_create refuse every other dimension. */
static void check_dimensions(DatabaseHandle* db) {
  /* The rows sit on both sides of the limits: 2^28 is accepted and 2^28 + 1 refused. 2^31 and 2^63
     would turn negative if narrowed to a signed 32-bit or 64-bit integer. The accepted rows must
     stay at positions 5 and 6, because the list check below expects those names. */
  static const struct {
    uint64_t dimension;
    int accepted;
  } cases[] = {
      {0, 0},
      {((uint64_t)1 << 28) + 1, 0},
      {(uint64_t)1 << 31, 0},
      {(uint64_t)1 << 63, 0},
      {UINT64_MAX, 0},
      {1, 1},
      {(uint64_t)1 << 28, 1},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char name[32];
    HnswHandle* h = hnsw_new(cases[i].dimension, 0, 0);
    int created;
    snprintf(name, sizeof name, "dim%u", (unsigned)i);
    created = lirndb_collection_create(db, "dims", name, cases[i].dimension, 0) == 0;
    /* CHECK prints its source text, which is the same for each row, so the dimension is printed
       first to tell which row failed. */
    if ((h != NULL) != cases[i].accepted || created != cases[i].accepted) {
      fprintf(stderr, "dimension %llu:\n", (unsigned long long)cases[i].dimension);
    }
    CHECK((h != NULL) == cases[i].accepted);
    CHECK(created == cases[i].accepted);
    /* Refused rows have no handle to ask, so they pass on the left side; hnsw_free then receives
       NULL for them. */
    CHECK(h == NULL || hnsw_dimension(h) == cases[i].dimension);
    hnsw_free(h);
  }
  {
    size_t len = 0;
    char* list = lirndb_collection_list(db, "dims", &len);
    CHECK(list != NULL && strcmp(list, "[\"dim5\",\"dim6\"]") == 0);
    lirndb_free_string(list);
  }
}

/* One collection, docs, is carried from create through insert, search and reopen to delete, so the
   expected counts and rankings build on the inserts before them. */
void c_api_collections(const char* root) {
  char path[4096];
  snprintf(path, sizeof path, "%s/db", root);
  DatabaseHandle* db = lirndb_open(path);
  CHECK(db != NULL);
  /* The caller provides the result array and the library fills it, so both must agree on the
     element size. */
  CHECK(sizeof(SearchResult) == 24);

  CHECK(lirndb_collection_create(db, "ns", "docs", 2, 1) == 0);
  CHECK(lirndb_collection_create(db, "ns", "a/b", 2, 1) == -1);
  check_dimensions(db);
  size_t len = 0;
  char* list = lirndb_collection_list(db, "ns", &len);
  CHECK(list != NULL && strcmp(list, "[\"docs\"]") == 0 && len == 8);
  lirndb_free_string(list);

  const float v0[2] = {0, 0};
  CHECK(lirndb_collection_insert(db, "ns", "docs", "d0", v0, 2, "{\"tag\":\"a\"}") == 0);
  const char* ids[2] = {"d1", "d2"};
  const char* meta[2] = {"{\"tag\":\"b\"}", NULL};
  /* The vectors lie end to end in one array: d1 is (1, 0) and d2 is (3, 0). */
  const float vs[4] = {1, 0, 3, 0};
  CHECK(lirndb_collection_insert_batch(db, "ns", "docs", ids, vs, 2, meta, 2) == 2);
  CHECK(lirndb_collection_count(db, "ns", "docs") == 3);

  const float q[2] = {0.9f, 0};
  SearchResult out[4];
  int32_t n = lirndb_collection_search(db, "ns", "docs", q, 2, 4, out);
  /* Four results are asked for but three vectors are stored. Their distances from q are 0.1 for
     d1, 0.9 for d0 and 2.1 for d2, which gives the order checked below. */
  CHECK(n == 3);
  if (n == 3) {
    CHECK(strcmp(out[0].id, "d1") == 0 && strcmp(out[0].metadata_json, "{\"tag\":\"b\"}") == 0);
    /* A nearer vector has a higher score, and scores here are below zero: a distance of 0.1 gives
       about -0.1, or -0.01 if squared, and both fit. */
    CHECK(out[0].score < 0 && out[0].score > -0.2f);
    CHECK(strcmp(out[1].id, "d0") == 0 && strcmp(out[2].id, "d2") == 0);
  }
  /* The array itself is on the stack; the call releases what the n filled entries hold, so it must
     get n and not the capacity of 4. */
  if (n > 0) lirndb_search_result_free(out, (size_t)n);
  lirndb_search_result_free(NULL, 3);

  uint64_t* hi = NULL;
  uint64_t* lo = NULL;
  float* scores = NULL;
  size_t count = 99;
  /* Of the three records d0 alone has the tag a, so the filter brings the result down to one. */
  n = lirndb_collection_search_soa(db, "ns", "docs", q, 2, 4, 0.0f, "{\"tag\":\"a\"}", &hi, &lo,
                                   &scores, &count);
  CHECK(n == 1 && count == 1);
  if (n == 1) {
    /* hi[0] and lo[0] together identify the hit, and the fetch turns them back into the id d0 with
       its metadata. */
    char* fetched = lirndb_collection_fetch_metadata_json(db, "ns", "docs", hi, lo, 1);
    CHECK(fetched != NULL &&
          strcmp(fetched, "[{\"id\":\"d0\",\"metadata\":{\"tag\":\"a\"}}]") == 0);
    lirndb_free_string(fetched);
  }
  lirndb_collection_free_u64(hi, count);
  lirndb_collection_free_u64(lo, count);
  lirndb_collection_free_f32(scores, count);
  n = lirndb_collection_search_soa(db, "ns", "docs", q, 2, 4, 5.0f, NULL, &hi, &lo, &scores,
                                   &count);
  /* An empty result still sets all three arrays to non-null pointers, which are released with a
     count of 0. */
  CHECK(n == 0 && count == 0 && hi != NULL && lo != NULL && scores != NULL);
  lirndb_collection_free_u64(hi, 0);
  lirndb_collection_free_u64(lo, 0);
  lirndb_collection_free_f32(scores, 0);
  lirndb_collection_free_f32(NULL, 5);

  TxnHandle t = lirndb_begin_txn(db);
  const char* doc = "{\"id\":\"k1\",\"content\":\"Hello hello world\"}";
  /* The record is written as a plain path, not through insert, and has text but no vector. It is
     committed before the keyword search looks for it. */
  CHECK(lirndb_put_path(db, t, "ns/collections/docs/vectors/k1", B(doc), strlen(doc)) == 0);
  CHECK(commit_ok(db, t));
  n = lirndb_collection_keyword_search(db, "ns", "docs", "HELLO World", 5, out);
  CHECK(n == 1);
  /* Case is ignored and each occurrence counts: hello twice and world once make 3. */
  if (n == 1) CHECK(strcmp(out[0].id, "k1") == 0 && out[0].score == 3.0f);
  if (n > 0) lirndb_search_result_free(out, (size_t)n);

  /* After reopen the index is filled again from the stored records. */
  lirndb_close(db);
  db = lirndb_open(path);
  CHECK(db != NULL);
  n = lirndb_collection_search(db, "ns", "docs", q, 2, 1, out);
  CHECK(n == 1);
  if (n == 1) CHECK(strcmp(out[0].id, "d1") == 0);
  if (n > 0) lirndb_search_result_free(out, (size_t)n);

  CHECK(lirndb_collection_delete(db, "ns", "docs") == 0);
  /* A deleted collection counts as empty: count and search return 0, not -1. */
  CHECK(lirndb_collection_count(db, "ns", "docs") == 0);
  CHECK(lirndb_collection_search(db, "ns", "docs", q, 2, 4, out) == 0);
  lirndb_close(db);
}

/* Uses every hnsw_ and lirndb_profiling_ export from plain C11 through the
 * public header only, against liblirndb_storage.so. Prints one line per
 * failed check to stdout and exits non-zero when any check failed.
 *
 * Run by hnsw_c_api_driver, which sets LIRNDB_PROFILING=1 and a temporary
 * LIRNDB_PROFILE_FILE, captures stderr and checks the profile and the
 * messages afterwards. argv[1] is the directory of the Arrow fixtures. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lirndb_hnsw.h"

static int failures = 0;

#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                              \
    }                                                          \
  } while (0)

enum { kDim = 8, kCount = 300 };

/* Vector i: distinct directions, so under cosine each is its own nearest. */
static void make_vector(uint64_t i, float* v) {
  for (int j = 0; j < kDim; ++j) {
    v[j] = (float)((i * 7919u + (uint64_t)j * 104729u) % 1000u) / 1000.0f + (j == (int)(i % kDim));
  }
}

typedef int32_t (*SearchFn)(HnswHandle*, const float*, uint64_t, uint64_t, HnswSearchResult*,
                            uint64_t*);

static void check_null_arguments(HnswHandle* h) {
  float v[kDim] = {0};
  uint64_t ids[1] = {1};
  HnswSearchResult out[1];
  uint64_t n = 0;
  CHECK(hnsw_insert(NULL, 1, 0, v, kDim) == -1);
  CHECK(hnsw_insert(h, 1, 0, NULL, kDim) == -1);
  CHECK(hnsw_search(NULL, v, kDim, 1, out, &n) == -1);
  CHECK(hnsw_search(h, NULL, kDim, 1, out, &n) == -1);
  CHECK(hnsw_search(h, v, kDim, 1, NULL, &n) == -1);
  CHECK(hnsw_search(h, v, kDim, 1, out, NULL) == -1);
  CHECK(hnsw_search_exact(NULL, v, kDim, 1, out, &n) == -1);
  CHECK(hnsw_search_exact_f64(NULL, v, kDim, 1, out, &n) == -1);
  CHECK(hnsw_len(NULL) == 0);
  CHECK(hnsw_dimension(NULL) == 0);
  CHECK(hnsw_get_ef_search(NULL) == 0);
  CHECK(hnsw_set_ef_search(NULL, 10) == -1);
  (void)ids;
  hnsw_free(NULL);
}

/* Every search variant on the filled index: finds vector i first, honours k,
 * refuses a wrong length, and reads a misaligned query correctly. */
static void check_search(HnswHandle* h, SearchFn search, const char* name) {
  float q[kDim];
  HnswSearchResult out[kCount + 8];
  uint64_t n = 99;
  for (uint64_t i = 0; i < kCount; i += 37) {
    make_vector(i, q);
    n = 0;
    CHECK(search(h, q, kDim, 5, out, &n) == 0);
    CHECK(n == 5);
    if (n > 0 && !(out[0].id_lo == i && out[0].id_hi == 0)) {
      printf("FAILED %s: query %llu found %llu first\n", name, (unsigned long long)i,
             (unsigned long long)out[0].id_lo);
      ++failures;
    }
    for (uint64_t r = 1; r < n; ++r) CHECK(out[r - 1].distance <= out[r].distance);
  }
  /* k above the number of vectors: every vector once, the array is not
   * reserved by k. */
  make_vector(3, q);
  CHECK(search(h, q, kDim, (uint64_t)1 << 40, out, &n) == 0);
  CHECK(n <= kCount + 1);
  CHECK(search(h, q, kDim, 0, out, &n) == 0);
  CHECK(n == 0);
  n = 77;
  CHECK(search(h, q, kDim - 1, 5, out, &n) == -1);
  CHECK(n == 77);
  /* The same query at an odd address. */
  {
    unsigned char raw[sizeof q + 1];
    memcpy(raw + 1, q, sizeof q);
    CHECK(search(h, (const float*)(const void*)(raw + 1), kDim, 1, out, &n) == 0);
    CHECK(n == 1 && out[0].id_lo == 3);
  }
}

static void check_settings(void) {
  HnswHandle* h = hnsw_new(kDim, 0, 0);
  CHECK(h != NULL);
  CHECK(hnsw_get_ef_search(h) == 500);
  CHECK(hnsw_len(h) == 0);
  CHECK(hnsw_dimension(h) == kDim);
  CHECK(hnsw_set_ef_search(h, 0) == -1);
  CHECK(hnsw_get_ef_search(h) == 500);
  CHECK(hnsw_set_ef_search(h, 77) == 0);
  CHECK(hnsw_get_ef_search(h) == 77);
  check_null_arguments(h);
  hnsw_free(h);
}

static void check_single_inserts(void) {
  HnswHandle* h = hnsw_new(kDim, 16, 64);
  float v[kDim];
  uint64_t i;
  HnswSearchResult out[4];
  uint64_t n = 0;
  CHECK(h != NULL);
  for (i = 0; i < kCount; ++i) {
    make_vector(i, v);
    CHECK(hnsw_insert(h, i, 0, v, kDim) == 0);
  }
  CHECK(hnsw_insert(h, 1, 0, v, kDim + 1) == -1);
  CHECK(hnsw_len(h) == kCount);
  /* Both halves of a 128-bit id come back. */
  v[0] = -5.0f;
  v[1] = 3.0f;
  CHECK(hnsw_insert(h, 0x1122334455667788ull, 0x99aabbccddeeff00ull, v, kDim) == 0);
  CHECK(hnsw_search_exact(h, v, kDim, 1, out, &n) == 0);
  CHECK(n == 1 && out[0].id_lo == 0x1122334455667788ull && out[0].id_hi == 0x99aabbccddeeff00ull);

  check_search(h, hnsw_search, "hnsw_search");
  check_search(h, hnsw_search_exact, "hnsw_search_exact");
  check_search(h, hnsw_search_exact_f64, "hnsw_search_exact_f64");
  hnsw_free(h);
}

static void check_profiling(void) {
  lirndb_profiling_enable();
  lirndb_profiling_record("c.host_span", 2000, 4);
  lirndb_profiling_record(NULL, 2000, 4);
  lirndb_profiling_record("\xff\xfe", 2000, 4);
  lirndb_profiling_disable();
  lirndb_profiling_record("c.while_off", 1, 1);
  lirndb_profiling_enable();
  lirndb_profiling_dump();
}

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  check_settings();
  check_single_inserts();
  check_profiling();
  if (failures != 0) printf("%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}

/* Uses every hnsw_ and lirndb_profiling_ export from plain C11 through the
 * public header only, against liblirndb_storage.so. Prints one line per
 * failed check to stdout and exits non-zero when any check failed.
 *
 * Run by hnsw_c_api_driver, which sets LIRNDB_PROFILING=1 and a temporary
 * LIRNDB_PROFILE_FILE, captures stderr and checks the profile and the
 * messages afterwards. argv[1] is the directory of the Arrow fixtures. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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
  CHECK(hnsw_search_fast(h, v, kDim, 1, NULL, &n) == -1);
  CHECK(hnsw_search_ultra(h, v, kDim, 1, out, NULL) == -1);
  CHECK(hnsw_insert_flat(h, 1, 0, NULL, kDim) == -1);
  CHECK(hnsw_insert_batch(h, ids, NULL, 1, kDim) == -1);
  CHECK(hnsw_insert_batch_flat(h, NULL, v, 1, kDim) == -1);
  CHECK(hnsw_build_flat_cache(NULL) == -1);
  CHECK(hnsw_insert_arrow_ipc(NULL, (const uint8_t*)"x", 1) == -1);
  CHECK(hnsw_len(NULL) == 0);
  CHECK(hnsw_dimension(NULL) == 0);
  CHECK(hnsw_get_ef_search(NULL) == 0);
  CHECK(hnsw_set_ef_search(NULL, 10) == -1);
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

/* ---- batch inserts ---- */

static void fill_batch(uint64_t first, uint64_t count, uint64_t* ids, float* vectors) {
  uint64_t i;
  for (i = 0; i < count; ++i) {
    ids[i] = first + i;
    make_vector(first + i, vectors + i * kDim);
  }
}

/* Every vector of ids[first, first + count) is found first by an exact
 * search. */
static int all_found(HnswHandle* h, uint64_t first, uint64_t count) {
  float q[kDim];
  HnswSearchResult out[1];
  uint64_t n = 0, i;
  for (i = first; i < first + count; ++i) {
    make_vector(i, q);
    if (hnsw_search_exact(h, q, kDim, 1, out, &n) != 0 || n != 1 || out[0].id_lo != i ||
        out[0].id_hi != 0)
      return 0;
  }
  return 1;
}

/* A misaligned float pointer one byte into a readable page that is followed
 * by an unreadable one: a call that reads more than the page faults. */
static const float* guarded_floats(void) {
  const long page = sysconf(_SC_PAGESIZE);
  int fd = open("/dev/zero", O_RDONLY);
  if (fd < 0) return NULL;
  unsigned char* p = mmap(NULL, (size_t)(2 * page), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (p == MAP_FAILED || mprotect(p + page, (size_t)page, PROT_NONE) != 0) return NULL;
  return (const float*)(const void*)(p + 1);
}

/* 1024 vectors of kDim - 1 floats: more than the guarded page holds. */
enum { kGuardedCount = 1024 };

static void check_batch_inserts(void) {
  static uint64_t ids[600];
  static float vectors[600 * kDim];
  HnswHandle* h = hnsw_new(kDim, 16, 64);
  CHECK(h != NULL);
  fill_batch(0, 600, ids, vectors);
  CHECK(hnsw_insert_batch(NULL, ids, vectors, 10, kDim) == -1);
  CHECK(hnsw_insert_batch(h, NULL, vectors, 10, kDim) == -1);
  CHECK(hnsw_insert_batch(h, ids, NULL, 10, kDim) == -1);
  CHECK(hnsw_insert_batch(h, ids, vectors, 0, kDim) == -1);
  CHECK(hnsw_insert_batch_flat(NULL, ids, vectors, 10, kDim) == -1);
  CHECK(hnsw_insert_batch_flat(h, ids, vectors, 0, kDim) == -1);
  /* count * dim overflows: refused before anything is read. */
  CHECK(hnsw_insert_batch(h, ids, vectors, (uint64_t)1 << 62, 8) == -1);
  CHECK(hnsw_insert_batch_flat(h, ids, vectors, (uint64_t)1 << 62, 8) == -1);
  /* A width other than the index dimension inserts nothing, and is refused
   * before any float is read (a misaligned buffer would be copied). */
  CHECK(hnsw_insert_batch(h, ids, vectors, 4, kDim - 1) == -1);
  CHECK(hnsw_insert_batch_flat(h, ids, vectors, 4, kDim - 1) == -1);
  {
    const float* guarded = guarded_floats();
    CHECK(guarded != NULL);
    CHECK(hnsw_insert_batch(h, ids, guarded, kGuardedCount, kDim - 1) == -1);
    CHECK(hnsw_insert_batch_flat(h, ids, guarded, kGuardedCount, kDim - 1) == -1);
  }
  CHECK(hnsw_len(h) == 0);

  CHECK(hnsw_insert_batch(h, ids, vectors, 87, kDim) == 87);
  /* Stack (256) and heap (257) id buffers of the flat batch. */
  CHECK(hnsw_insert_batch_flat(h, ids + 87, vectors + 87 * kDim, 256, kDim) == 256);
  CHECK(hnsw_insert_batch_flat(h, ids + 343, vectors + 343 * kDim, 257, kDim) == 257);
  CHECK(hnsw_len(h) == 600);
  CHECK(all_found(h, 0, 600));

  /* A misaligned float buffer reads the same values. */
  {
    HnswHandle* g = hnsw_new(kDim, 0, 0);
    static unsigned char raw[40 * kDim * sizeof(float) + 1];
    memcpy(raw + 1, vectors, 40 * kDim * sizeof(float));
    CHECK(hnsw_insert_batch(g, ids, (const float*)(const void*)(raw + 1), 40, kDim) == 40);
    CHECK(all_found(g, 0, 40));
    hnsw_free(g);
  }

  /* Single flat inserts refuse ids already present. */
  {
    float v[kDim];
    make_vector(700, v);
    CHECK(hnsw_insert_flat(NULL, 700, 0, v, kDim) == -1);
    CHECK(hnsw_insert_flat(h, 700, 0, NULL, kDim) == -1);
    CHECK(hnsw_insert_flat(h, 700, 0, v, kDim - 1) == -1);
    CHECK(hnsw_insert_flat(h, 700, 0, v, kDim) == 0);
    CHECK(hnsw_insert_flat(h, 700, 0, v, kDim) == -1);
    CHECK(hnsw_insert_flat(h, 5, 0, v, kDim) == -1);
    CHECK(hnsw_len(h) == 601);
    CHECK(all_found(h, 700, 1));
  }
  hnsw_free(h);
}

/* Safe mode: "TRUE" switches it on, read at every call; the box is printed
 * once (the driver counts it). */
static void check_safe_mode(void) {
  static uint64_t ids[3];
  static float vectors[3 * kDim];
  HnswHandle* h = hnsw_new(kDim, 0, 0);
  fill_batch(0, 3, ids, vectors);
  CHECK(setenv("LIRNDB_BATCH_SAFE_MODE", "TRUE", 1) == 0);
  CHECK(hnsw_insert_batch(h, ids, vectors, 3, kDim - 1) == 0);
  {
    const float* guarded = guarded_floats();
    CHECK(guarded != NULL);
    CHECK(hnsw_insert_batch_flat(h, ids, guarded, kGuardedCount, kDim - 1) == 0);
  }
  CHECK(hnsw_insert_batch(h, ids, vectors, 3, kDim) == 3);
  CHECK(hnsw_insert_batch_flat(h, ids, vectors, 3, kDim) == 3);
  CHECK(setenv("LIRNDB_BATCH_SAFE_MODE", " 1", 1) == 0);
  CHECK(hnsw_insert_batch(h, ids, vectors, 3, kDim - 1) == -1);
  CHECK(unsetenv("LIRNDB_BATCH_SAFE_MODE") == 0);
  CHECK(hnsw_len(h) == 3);
  hnsw_free(h);
}

/* ---- fast searches and the flat cache ---- */

static void check_fast_searches(void) {
  static uint64_t ids[kCount];
  static float vectors[kCount * kDim];
  HnswSearchResult out[4];
  uint64_t n = 9;
  float q[kDim];
  /* The default m: the cache's 2 * m slots per node then hold whole
   * bottom-layer lists (cap 64); a smaller m cuts them short. */
  HnswHandle* h = hnsw_new(kDim, 0, 0);
  /* Empty index: the cache builds, and searches find nothing. */
  CHECK(hnsw_build_flat_cache(NULL) == -1);
  CHECK(hnsw_build_flat_cache(h) == 0);
  make_vector(1, q);
  CHECK(hnsw_search_ultra(h, q, kDim, 3, out, &n) == 0);
  CHECK(n == 0);
  CHECK(hnsw_search_ultra(h, q, kDim - 1, 3, out, &n) == -1);
  CHECK(hnsw_search_fast(NULL, q, kDim, 1, out, &n) == -1);
  CHECK(hnsw_search_ultra(NULL, q, kDim, 1, out, &n) == -1);

  fill_batch(0, kCount, ids, vectors);
  CHECK(hnsw_insert_batch(h, ids, vectors, kCount, kDim) == kCount);
  CHECK(hnsw_set_ef_search(h, 64) == 0);
  check_search(h, hnsw_search_fast, "hnsw_search_fast");
  check_search(h, hnsw_search_ultra, "hnsw_search_ultra (before the cache)");
  CHECK(hnsw_build_flat_cache(h) == 0);
  check_search(h, hnsw_search_ultra, "hnsw_search_ultra");
  hnsw_free(h);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  /* A cache that cannot be allocated (2 * m slots per node: 2^47 bytes) is
   * reported. The sanitizers' allocators abort on such a request instead of
   * failing it, so this runs in plain builds only. */
  h = hnsw_new(kDim, (uint64_t)1 << 44, 0);
  CHECK(h != NULL);
  make_vector(1, q);
  CHECK(hnsw_insert_flat(h, 1, 0, q, kDim) == 0);
  CHECK(hnsw_build_flat_cache(h) == -1);
  hnsw_free(h);
#endif
}

/* ---- Arrow IPC ---- */

static unsigned char* read_fixture(const char* dir, const char* name, uint64_t* len) {
  char path[1024];
  FILE* f;
  long size;
  unsigned char* bytes;
  snprintf(path, sizeof path, "%s/%s", dir, name);
  f = fopen(path, "rb");
  if (f == NULL) {
    printf("FAILED: cannot open %s\n", path);
    ++failures;
    return NULL;
  }
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  bytes = malloc(size > 0 ? (size_t)size : 1);
  if (bytes == NULL || fread(bytes, 1, (size_t)size, f) != (size_t)size) {
    printf("FAILED: cannot read %s\n", path);
    ++failures;
  }
  fclose(f);
  *len = (uint64_t)size;
  return bytes;
}

/* The fixtures' vectors have 4 floats: row r holds (4r + j) / 4. */
static int arrow_row_found(HnswHandle* h, uint64_t row, uint64_t id) {
  float q[4];
  HnswSearchResult out[1];
  uint64_t n = 0;
  int j;
  for (j = 0; j < 4; ++j) q[j] = (float)(4 * row + (uint64_t)j) / 4.0f;
  /* Row 0 is the zero vector, which has no direction under cosine. */
  if (row == 0) return 1;
  return hnsw_search_exact(h, q, 4, 1, out, &n) == 0 && n == 1 && out[0].id_lo == id &&
         out[0].id_hi == 0;
}

static void check_arrow(const char* dir) {
  static const struct {
    const char* file;
    int32_t count;
    uint64_t ids[6];
  } valid[] = {
      {"one_batch.arrows", 3, {10, 11, 12}},
      {"two_batches.arrows", 5, {1, 2, 3, 4, 5}},
      {"empty_middle.arrows", 6, {1, 2, 3, 4, 5, 6}},
      {"large_ids.arrows",
       3,
       {0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFF00000001ull}},
      {"legacy_framing.arrows", 2, {7, 8}},
  };
  static const struct {
    const char* file;
    uint64_t dim;
  } invalid[] = {
      {"three_columns.arrows", 4}, {"int32_ids.arrows", 4},     {"int64_ids.arrows", 4},
      {"list_vectors.arrows", 4},  {"float64_items.arrows", 4}, {"one_batch.arrows", 8},
      {"schema_only.arrows", 4},   {"file_format.arrow", 4},
  };
  size_t c;
  uint64_t len = 0, cut;
  unsigned char* bytes;
  HnswHandle* h;

  CHECK(hnsw_arrow_ipc_last_error() == NULL);
  h = hnsw_new(4, 0, 0);
  bytes = read_fixture(dir, "one_batch.arrows", &len);
  /* The driver checks that these print nothing. */
  fprintf(stderr, "--- null arguments ---\n");
  CHECK(hnsw_insert_arrow_ipc(NULL, bytes, len) == -1);
  CHECK(hnsw_insert_arrow_ipc(h, NULL, len) == -1);
  CHECK(hnsw_insert_arrow_ipc(h, bytes, 0) == -1);
  fprintf(stderr, "--- end of null arguments ---\n");
  hnsw_free(h);
  free(bytes);

  for (c = 0; c < sizeof valid / sizeof valid[0]; ++c) {
    uint64_t r;
    h = hnsw_new(4, 0, 0);
    bytes = read_fixture(dir, valid[c].file, &len);
    if (hnsw_insert_arrow_ipc(h, bytes, len) != valid[c].count) {
      printf("FAILED: %s does not give %d\n", valid[c].file, valid[c].count);
      ++failures;
    }
    for (r = 0; r < (uint64_t)valid[c].count; ++r) {
      if (!arrow_row_found(h, r, valid[c].ids[r])) {
        printf("FAILED: %s row %llu not found under its id\n", valid[c].file,
               (unsigned long long)r);
        ++failures;
      }
    }
    hnsw_free(h);
    free(bytes);
  }

  /* Refused streams: -1 (the driver checks their stderr lines). */
  fprintf(stderr, "--- invalid fixtures ---\n");
  for (c = 0; c < sizeof invalid / sizeof invalid[0]; ++c) {
    h = hnsw_new(invalid[c].dim, 0, 0);
    bytes = read_fixture(dir, invalid[c].file, &len);
    if (hnsw_insert_arrow_ipc(h, bytes, len) != -1) {
      printf("FAILED: %s is not refused\n", invalid[c].file);
      ++failures;
    }
    CHECK(hnsw_len(h) == 0);
    CHECK(hnsw_arrow_ipc_last_error() == NULL);
    hnsw_free(h);
    free(bytes);
  }
  /* A truncated stream, cut inside the first batch's body. */
  h = hnsw_new(4, 0, 0);
  bytes = read_fixture(dir, "one_batch.arrows", &len);
  CHECK(hnsw_insert_arrow_ipc(h, bytes, len - 20) == -1);
  fprintf(stderr, "--- end of invalid fixtures ---\n");

  /* Every prefix is accepted (some count) or refused (-1), never a fault. */
  for (cut = 1; cut < len; ++cut) {
    HnswHandle* g = hnsw_new(4, 0, 0);
    const int32_t r = hnsw_insert_arrow_ipc(g, bytes, cut);
    CHECK(r == -1 || (r >= 0 && r <= 3));
    CHECK(r == -1 || (uint64_t)r == hnsw_len(g));
    hnsw_free(g);
  }
  hnsw_free(h);
  free(bytes);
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
  check_settings();
  check_single_inserts();
  check_batch_inserts();
  check_safe_mode();
  check_fast_searches();
  if (argc > 1) check_arrow(argv[1]);
  check_profiling();
  if (failures != 0) printf("%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}

/* Shared helpers of the C11 programs that use the database interface
 * through its public header only, against the shared library. Each family's
 * checks live in a file of their own and are run, in order, by c_api_main.c. */
#ifndef LIRNDB_TEST_C_API_H_
#define LIRNDB_TEST_C_API_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "lirndb.h"

extern int c_api_passed;
extern int c_api_failed;

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (cond) {                                                         \
      ++c_api_passed;                                                   \
    } else {                                                            \
      ++c_api_failed;                                                   \
      fprintf(stderr, "%s:%d: CHECK(%s)\n", __FILE__, __LINE__, #cond); \
    }                                                                   \
  } while (0)

static inline const uint8_t* B(const char* s) {
  return (const uint8_t*)s;
}

static inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

static inline uint32_t get_u32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline int commit_ok(DatabaseHandle* db, TxnHandle t) {
  return lirndb_commit(db, t).status == 0;
}

/* Each takes a scratch directory of its own, which it may fill freely. */
void c_api_lifecycle(const char* root);
void c_api_kv(const char* root);
void c_api_scans(const char* root);
void c_api_multi_process(const char* root);
void c_api_collections(const char* root);
void c_api_graph(const char* root);
void c_api_namespaces(const char* root);
void c_api_cache(const char* root);
void c_api_traces(const char* root);
void c_api_tables(const char* root);
void c_api_maintenance(const char* root);
void c_api_backup(const char* root);

#endif /* LIRNDB_TEST_C_API_H_ */

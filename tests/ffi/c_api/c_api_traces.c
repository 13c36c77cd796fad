/* Trace spans: a trace with its root span, a child span, their ends. */
#include "c_api.h"

/* Starts a trace, hangs a child span under its root, ends both and then tries refused calls. The
   returned texts stay in use until the end, where each is released once. */
void c_api_traces(const char* root) {
  char path[4096];
  snprintf(path, sizeof path, "%s/db", root);
  DatabaseHandle* db = lirndb_open(path);
  CHECK(db != NULL);
  char* trace = NULL;
  char* root_span = NULL;
  CHECK(lirndb_trace_start(db, "job", &trace, &root_span) == 0);
  /* The prefix takes 6 of the 22 characters, leaving 16; span names are 5 plus 16. */
  CHECK(trace != NULL && strncmp(trace, "trace_", 6) == 0 && strlen(trace) == 22);
  CHECK(root_span != NULL && strncmp(root_span, "span_", 5) == 0 && strlen(root_span) == 21);
  char* child = NULL;
  CHECK(lirndb_trace_span_start(db, trace, root_span, "step", &child) == 0);
  CHECK(child != NULL && strlen(child) == 21);
  CHECK(lirndb_trace_span_end(db, trace, child, 1) >= 0);
  CHECK(lirndb_trace_span_end(db, trace, root_span, 2) >= 0);
  CHECK(lirndb_trace_span_end(db, trace, "span_missing", 1) == -1);
  /* root_span is released below, so a refused call must leave it as it was. */
  CHECK(lirndb_trace_start(db, "job", NULL, &root_span) == -1);
  CHECK(lirndb_trace_span_start(db, trace, NULL, "x", &child) == -1);
  lirndb_free_string(trace);
  lirndb_free_string(root_span);
  lirndb_free_string(child);
  lirndb_close(db);
}

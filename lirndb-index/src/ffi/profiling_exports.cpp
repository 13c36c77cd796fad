// The profiler switches of the C interface. Each export stops any fault at
// the boundary; the profiler itself reports nothing to the host.
#include "lirndb-index/src/profiling.h"
#include "lirndb_hnsw.h"

extern "C" {

LIRNDB_EXPORT void lirndb_profiling_enable(void) {
  try {
    lirndb_index::set_profiling_enabled(true);
  } catch (...) {
  }
}

LIRNDB_EXPORT void lirndb_profiling_disable(void) {
  try {
    lirndb_index::set_profiling_enabled(false);
  } catch (...) {
  }
}

LIRNDB_EXPORT void lirndb_profiling_record(const char* name, uint64_t duration_ns, uint64_t count) {
  try {
    lirndb_index::record_host_span(name, duration_ns, count);
  } catch (...) {
  }
}

LIRNDB_EXPORT void lirndb_profiling_dump(void) {
  try {
    lirndb_index::dump_profile();
  } catch (...) {
  }
}

}  // extern "C"

// The profiler switches of the C interface. Each export stops any fault at
// the boundary; the profiler itself reports nothing to the host.
#include "lirndb-core/ffi_boundary.h"
#include "lirndb-index/src/profiling.h"
#include "lirndb_hnsw.h"

using lirndb_core::ffi::guarded_void;

extern "C" {

LIRNDB_EXPORT void lirndb_profiling_enable(void) {
  guarded_void([&] { lirndb_index::set_profiling_enabled(true); });
}

LIRNDB_EXPORT void lirndb_profiling_disable(void) {
  guarded_void([&] { lirndb_index::set_profiling_enabled(false); });
}

LIRNDB_EXPORT void lirndb_profiling_record(const char* name, uint64_t duration_ns, uint64_t count) {
  guarded_void([&] { lirndb_index::record_host_span(name, duration_ns, count); });
}

LIRNDB_EXPORT void lirndb_profiling_dump(void) {
  guarded_void([&] { lirndb_index::dump_profile(); });
}

}  // extern "C"

/* The standalone vector-index interface of liblirndb_storage.so: the hnsw_
 * exports and the profiler switches.
 *
 * Every call may come from any thread. No call lets a fault cross into the
 * host: an internal failure gives the call's failure value. Strings passed in
 * are NUL-terminated UTF-8 and stay owned by the caller; nothing here keeps a
 * pointer the caller passed beyond the call. */
#ifndef LIRNDB_HNSW_H_
#define LIRNDB_HNSW_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LIRNDB_EXPORT
#define LIRNDB_EXPORT __attribute__((visibility("default")))
#endif

/* ---- Profiler ------------------------------------------------------------
 * Off unless LIRNDB_PROFILING is "1" or any casing of "true" when the profiler
 * is first used, or the host switches it on. LIRNDB_PROFILING_PER_THREAD
 * (same values, read at first use) also keeps statistics per thread.
 * Statistics accumulate for the life of the process. */

/* Switches profiling on. Takes effect at once, also before first use, and
 * then wins over LIRNDB_PROFILING. */
LIRNDB_EXPORT void lirndb_profiling_enable(void);

/* Switches profiling off; spans recorded so far are kept. Like enable, it
 * also holds when called before first use. */
LIRNDB_EXPORT void lirndb_profiling_disable(void);

/* Records one span that the host timed itself under operation `name`: total
 * and self time `duration_ns` nanoseconds, `count` items. Does nothing when
 * profiling is off or `name` is null or not valid UTF-8. `name` is copied. */
LIRNDB_EXPORT void lirndb_profiling_record(const char* name, uint64_t duration_ns, uint64_t count);

/* When profiling is on: prints the summary table on stderr and writes the
 * JSON profile to LIRNDB_PROFILE_FILE (default /tmp/lirndb_profile.json, never
 * followed through a symlink). A profile that cannot be written is skipped
 * silently; the summary is still printed. Does nothing when profiling is off. */
LIRNDB_EXPORT void lirndb_profiling_dump(void);

#ifdef __cplusplus
}
#endif

#endif /* LIRNDB_HNSW_H_ */

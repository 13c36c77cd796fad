/* The standalone vector-index interface of liblirndb_storage.so: the hnsw_
 * exports and the profiler switches. Includes nothing but <stdint.h>; valid
 * C11 and C++.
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

/* ---- Index handles --------------------------------------------------------
 * An HnswHandle is an opaque handle to one in-memory HNSW index. hnsw_new
 * makes it; hnsw_free releases it. The index lives while the handle or a call
 * still running on it holds it. Handles cannot be copied; after hnsw_free the
 * pointer must not be used again, and hnsw_free must not race with other
 * calls on the same handle. Every other call may run concurrently with any
 * call, also on the same handle. A null handle is accepted everywhere and
 * gives the call's failure value.
 *
 * Ids: the index keys vectors by unsigned 128-bit ids. Single-vector calls take
 * them as two halves, low first (id = id_hi * 2^64 + id_lo); batch calls take
 * uint64 ids, whose high half is 0.
 *
 * Buffers passed in stay owned by the caller and are read only during the
 * call; the index copies what it keeps. */
typedef struct HnswHandle HnswHandle;

/* One search hit, written by the search calls into an array the caller owns.
 * Fixed layout: 24 bytes, alignment 8; the 4 bytes after `distance` are
 * never written. */
typedef struct HnswSearchResult {
  uint64_t id_lo;  /* low 64 bits of the vector id */
  uint64_t id_hi;  /* high 64 bits of the vector id */
  float distance;  /* under the index metric (cosine); smaller is closer */
} HnswSearchResult;

/* Makes an empty index of `dimension` floats per vector, cosine metric, f32
 * storage. `m` is the neighbour cap of the upper layers (0: 32); the bottom
 * layer's cap is 64 whatever `m` is. `ef_construction` is the candidate list
 * size while inserting (0: 256). The search list size starts at 500.
 * Returns a new handle that the caller owns and releases with hnsw_free, or
 * null for a dimension of 0 or above 2^28 (268435456, the longest vector a
 * node holds) or when the index cannot be made. */
LIRNDB_EXPORT HnswHandle* hnsw_new(uint64_t dimension, uint64_t m, uint64_t ef_construction);

/* Releases the handle. The index goes when no running call holds it any
 * more. Null: nothing. */
LIRNDB_EXPORT void hnsw_free(HnswHandle* handle);

/* Inserts one vector of `len` floats under id (id_hi, id_lo), linking it into
 * the graph before returning. An id already present is replaced: searches
 * report the new vector. Returns 0, or -1 for a null handle or vector, a
 * length other than the index dimension, or any other failure; after -1
 * (memory running out included) the index counts and finds what it did
 * before the call. */
LIRNDB_EXPORT int32_t hnsw_insert(HnswHandle* handle, uint64_t id_lo, uint64_t id_hi,
                                  const float* vector, uint64_t len);

/* Like hnsw_insert, but an id already present is refused (-1), and the call
 * does not wait for concurrent single inserts. */
LIRNDB_EXPORT int32_t hnsw_insert_flat(HnswHandle* handle, uint64_t id_lo, uint64_t id_hi,
                                       const float* vector, uint64_t len);

/* Inserts `count` vectors of `dim` floats each, back to back in `vectors`
 * (count * dim floats), under the uint64 ids in `ids` (count of them), in
 * parallel on the process-wide worker pool. Returns the number of vectors
 * inserted (at most INT32_MAX is reported), or -1 for a null handle, ids or
 * vectors, a count of 0, a count * dim that overflows, a `dim` other than
 * the index dimension, or a failed batch (then none of it was inserted).
 * Vectors that cannot be stored for want of memory are left out and not
 * counted: hnsw_len and the searches show exactly the ones counted.
 *
 * With LIRNDB_BATCH_SAFE_MODE set to "1" or any casing of "true" (read at
 * every call), the vectors go one at a time through hnsw_insert's path
 * instead: failed vectors are skipped and the count of successful ones is
 * returned, also when `dim` is wrong (then 0). The first such call in the
 * process prints a warning box on stderr.
 *
 * With profiling on, records the spans "ffi.slice_from_raw",
 * "ffi.id_conversion", "ffi.insert_batch" and "ffi.hnsw_insert_batch.total". */
LIRNDB_EXPORT int32_t hnsw_insert_batch(HnswHandle* handle, const uint64_t* ids,
                                        const float* vectors, uint64_t count, uint64_t dim);

/* hnsw_insert_batch without the profiling spans. */
LIRNDB_EXPORT int32_t hnsw_insert_batch_flat(HnswHandle* handle, const uint64_t* ids,
                                             const float* vectors, uint64_t count, uint64_t dim);

/* The search calls. Each takes a query of `query_len` floats and a result
 * count `k`, and writes min(k, hits found) hits, nearest first, into the
 * leading records of `out` (the caller's array of at least k records, or
 * fewer when the index holds fewer vectors), storing their number in
 * *out_count. k = 0 is valid and reports 0 hits. Returns 0, or -1 for a null
 * handle, query, out or out_count, a query length other than the index
 * dimension, or another failure; on -1 nothing is written.
 *
 * hnsw_search:           graph search (small indexes are scanned whole);
 * hnsw_search_exact:     every vector compared, f32 arithmetic;
 * hnsw_search_exact_f64: every vector compared, f64 arithmetic;
 * hnsw_search_fast:      graph search over per-thread scratch buffers;
 * hnsw_search_ultra:     hnsw_search_fast, with the bottom layer read from the
 *                        flat neighbour cache once hnsw_build_flat_cache ran. */
LIRNDB_EXPORT int32_t hnsw_search(HnswHandle* handle, const float* query, uint64_t query_len,
                                  uint64_t k, HnswSearchResult* out, uint64_t* out_count);
LIRNDB_EXPORT int32_t hnsw_search_exact(HnswHandle* handle, const float* query,
                                        uint64_t query_len, uint64_t k, HnswSearchResult* out,
                                        uint64_t* out_count);
LIRNDB_EXPORT int32_t hnsw_search_exact_f64(HnswHandle* handle, const float* query,
                                            uint64_t query_len, uint64_t k,
                                            HnswSearchResult* out, uint64_t* out_count);
LIRNDB_EXPORT int32_t hnsw_search_fast(HnswHandle* handle, const float* query,
                                       uint64_t query_len, uint64_t k, HnswSearchResult* out,
                                       uint64_t* out_count);
LIRNDB_EXPORT int32_t hnsw_search_ultra(HnswHandle* handle, const float* query,
                                        uint64_t query_len, uint64_t k, HnswSearchResult* out,
                                        uint64_t* out_count);

/* Number of distinct ids in the index (not one atomic snapshot while inserts
 * run). Null: 0. */
LIRNDB_EXPORT uint64_t hnsw_len(HnswHandle* handle);

/* Floats per vector. Null: 0. */
LIRNDB_EXPORT uint64_t hnsw_dimension(HnswHandle* handle);

/* The current search candidate list size. Null: 0. */
LIRNDB_EXPORT uint64_t hnsw_get_ef_search(HnswHandle* handle);

/* Sets the search candidate list size used by later searches (no upper
 * bound). Returns 0, or -1 for a null handle or `ef` 0 (nothing changes). */
LIRNDB_EXPORT int32_t hnsw_set_ef_search(HnswHandle* handle, uint64_t ef);

/* Copies every bottom-layer neighbour list into the flat cache that
 * hnsw_search_ultra reads. The cache is a snapshot: vectors inserted later
 * are missing from it until the next call. Returns 0, or -1 for a null handle
 * or a cache too large to allocate. */
LIRNDB_EXPORT int32_t hnsw_build_flat_cache(HnswHandle* handle);

/* ---- Arrow IPC ingestion ----------------------------------------------------
 * Inserts the vectors of an Arrow IPC stream (the streaming format, not the
 * file format) held in `data` (`len` bytes): a schema of two fields taken by
 * position, UInt64 ids and FixedSizeList<Float32> vectors whose list size is
 * the index dimension, then record batches, each inserted like one
 * hnsw_insert_batch as soon as it is read. Returns the number of vectors
 * inserted (at most INT32_MAX is reported). Returns -1 at once, printing
 * nothing, for a null handle or data or a `len` of 0; on any other failure
 * writes "[LirnDB Arrow IPC Error] <reason>" and a line feed to stderr and
 * returns -1. Vectors inserted before a failure stay inserted (counted by
 * hnsw_len and found); a vector left out for want of memory is not counted
 * in the result. */
LIRNDB_EXPORT int32_t hnsw_insert_arrow_ipc(HnswHandle* handle, const uint8_t* data,
                                            uint64_t len);

/* Always null: ingestion errors are reported only on stderr. */
LIRNDB_EXPORT const char* hnsw_arrow_ipc_last_error(void);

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
 * profiling is off, `name` is null or not valid UTF-8, or memory runs out
 * (spans recorded before stay). `name` is copied. */
LIRNDB_EXPORT void lirndb_profiling_record(const char* name, uint64_t duration_ns, uint64_t count);

/* When profiling is on: prints the summary table on stderr and writes the
 * JSON profile to LIRNDB_PROFILE_FILE (default /tmp/lirndb_profile.json, never
 * followed through a symlink); when memory runs out an earlier profile there
 * stays whole. The profile is written only to a regular file
 * without other hard links (created when missing); a FIFO, device, directory
 * or linked file there is left as it is and never blocks the call. A profile that cannot be written is skipped
 * silently; the summary is still printed. Does nothing when profiling is off. */
LIRNDB_EXPORT void lirndb_profiling_dump(void);

#ifdef __cplusplus
}
#endif

#endif /* LIRNDB_HNSW_H_ */

/* The database interface of liblirndb_storage.so: every lirndb_ export but
 * the profiler switches (those are in lirndb_hnsw.h). Includes nothing but
 * <stddef.h> and <stdint.h>; valid C11 and C++.
 *
 * Conventions of every call:
 * - Failure is reported by the return value only: 0 for success and -1 for
 *   failure in most int32 calls, a count where a count is returned, NULL for
 *   a missing pointer result. Nothing reports why a call failed.
 * - No fault crosses into the host: an internal failure gives the call's
 *   failure value and releases what the call held.
 * - Text arguments are NUL-terminated UTF-8; invalid UTF-8 fails the call
 *   with no effect. Byte arguments are a pointer and a length; the pointer
 *   must not be NULL, also when the length is 0, unless the call says so.
 *   Arguments stay owned by the caller and are read only during the call.
 * - Output parameters are written only when the call succeeds.
 * - Memory returned to the host is the host's until it hands it back:
 *     text (char*)           -> lirndb_free_string
 *     byte buffer (ptr, len) -> lirndb_free_bytes with the very same length
 *     ScanIterator*          -> lirndb_scan_free
 *     DatabaseHandle*        -> lirndb_close
 *   A byte buffer of length 0 comes back as a non-NULL pointer that owns no
 *   memory and must not be read; lirndb_free_bytes ignores it.
 *   Returned memory does not depend on the handle: it may be released after
 *   lirndb_close.
 * - Every call may come from any thread; a handle may be shared by any
 *   number of threads, but lirndb_close must not race with other calls on
 *   the same handle. */
#ifndef LIRNDB_H_
#define LIRNDB_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LIRNDB_EXPORT
#define LIRNDB_EXPORT __attribute__((visibility("default")))
#endif

/* ---- Records passed by value --------------------------------------------- */

/* An open database. Opaque; made by the open calls, released by
 * lirndb_close. */
typedef struct DatabaseHandle DatabaseHandle;

/* A transaction of the host, as the begin calls return it. Both fields hold
 * the transaction id; {0, 0} means no transaction was begun. Calls read only
 * txn_id. 16 bytes. */
typedef struct TxnHandle {
  uint64_t txn_id;
  uint64_t snapshot_ts;
} TxnHandle;

/* The outcome of lirndb_commit: {commit timestamp, 0} on success, {0, -1} on
 * failure. 16 bytes. Commit timestamps are counted by each process on its
 * own (lirndb_open_concurrent): they order the commits of one process, and
 * are not comparable between processes (a later commit of another process
 * may carry a smaller one). */
typedef struct TxnCommitResult {
  uint64_t commit_ts;
  int32_t status;
  uint8_t reserved_[4];
} TxnCommitResult;

/* Settings for lirndb_open_with_config. Each setting applies only when its
 * `_set` byte is non-zero (memtable_size_bytes: when it is not 0).
 * 24 bytes, little-endian; the reserved bytes are ignored.
 * sync_mode governs commits only while group commit is off: with group
 * commit on (the default), every batch of commits is fsynced before its
 * committers return, whatever sync_mode says. To commit without fsyncs, set
 * both sync_mode 0 and group_commit 0. */
typedef struct OpenConfig {
  uint8_t flush_setting; /* kept with the database */
  uint8_t flush_setting_set;
  uint8_t sync_mode; /* without group commit: 0 never fsync, 1 adaptive, any
                        other value every commit; ignored with group commit */
  uint8_t sync_mode_set;
  uint8_t reserved0_[4];
  uint64_t memtable_size_bytes; /* 0 keeps the default (64 MiB); kept with the database */
  uint8_t group_commit;         /* non-zero: commits go through group commit,
                                   one fsync per batch */
  uint8_t group_commit_set;
  uint8_t index_policy; /* 1 or 2 ordered keys; 0 or 3 unordered arena; above 3 read as 3 */
  uint8_t index_policy_set;
  uint8_t reserved1_[4];
} OpenConfig;

/* ---- Returned memory ------------------------------------------------------ */

/* Releases a text returned by this library. NULL: nothing. */
LIRNDB_EXPORT void lirndb_free_string(char* text);

/* Releases a byte buffer returned by this library; `len` must be the length
 * the library reported for it. A NULL pointer or a length of 0: nothing. */
LIRNDB_EXPORT void lirndb_free_bytes(uint8_t* data, size_t len);

/* ---- Opening and closing --------------------------------------------------
 * The directory is created with its parents when missing. lirndb_open and
 * lirndb_open_with_config lock the directory for this process alone (a
 * second open of a locked directory waits up to 5 s, then fails) and write
 * the holder's pid into its file ".lock" for operators;
 * lirndb_open_concurrent opens it for use by several processes at once,
 * through the shared file ".mvcc_metadata": each put and commit then waits up
 * to 5 s for the shared writer slot, and each commit is fsynced. The locks
 * are taken on the directory itself: removing or replacing ".lock" takes
 * nothing from a holder. What a multi-process transaction sees, and when its
 * commit fails: see the transactions below.
 * A "wal.log" or ".mvcc_metadata" with more than one name (a hard link, as a
 * copy made with `cp -al` leaves, or one planted at the name) is never
 * written through. When no other process holds the directory, the open
 * gives it a file of its own (the bytes copied, fsynced and renamed over the
 * name; the other names keep the old file, unchanged) and goes on; while
 * another process holds it, lirndb_open_concurrent fails, writing nothing.
 * This is about the names present at open. A link made while a process
 * holds the directory (as `cp -al` of a live database makes one) names the
 * very file that process has open, and its later commits go into that file,
 * under either name; the next open alone with the directory gives the log a
 * file of its own again. While such a link to "wal.log" exists, a writer
 * that died inside the writer slot is not taken over (its torn record is
 * never cut through a second name): every put and commit of every process
 * fails at once until the link is removed (or every process has closed the
 * directory and it is opened again).
 * Each returns a new handle that the caller releases with lirndb_close, or
 * NULL on a NULL, empty or non-UTF-8 path or any open failure. */
LIRNDB_EXPORT DatabaseHandle* lirndb_open(const char* path);
LIRNDB_EXPORT DatabaseHandle* lirndb_open_with_config(const char* path, OpenConfig config);
LIRNDB_EXPORT DatabaseHandle* lirndb_open_concurrent(const char* path);

/* Releases the handle. When it was the last user of the database, the log is
 * synced and the directory marked cleanly shut down. NULL: nothing. */
LIRNDB_EXPORT void lirndb_close(DatabaseHandle* db);

/* Syncs the log and marks the directory cleanly shut down; once only, later
 * calls return 0 at once. The handle stays valid and must still be closed.
 * 0, or -1 for NULL, a failed sync or marker write, or an allocation
 * failure. */
LIRNDB_EXPORT int32_t lirndb_shutdown(DatabaseHandle* db);

/* The directory path as given to open (invalid UTF-8 replaced by U+FFFD), as
 * a returned text, its byte length in *out_len. NULL for a NULL argument. */
LIRNDB_EXPORT char* lirndb_path(DatabaseHandle* db, size_t* out_len);

/* 1 when the handle came from lirndb_open_concurrent, else 0 (also for NULL). */
LIRNDB_EXPORT uint8_t lirndb_is_concurrent(DatabaseHandle* db);

/* ---- Transactions ---------------------------------------------------------
 * Modes: read-write (lirndb_begin_txn), read-only, write-only; the mode
 * decides what serializability tracks, nothing refuses a write in a
 * read-only transaction. A transaction ends with lirndb_commit or
 * lirndb_abort. {0, 0} for a NULL handle or a failed begin. A transaction
 * that writes nothing leaves nothing in the log.
 *
 * Serializability covers the read-write transactions that write: each is
 * validated at commit against the transactions committed since it began. A
 * transaction that writes nothing (read-only, or read-write without a
 * write) is never refused and is not remembered for later validations, so
 * it may see a state no serial order gives (the read-only anomaly: T2
 * reads x = y = 0; T1 sets y = 20 and commits; T3 reads x = 0, y = 20 and
 * commits; T2 sets x = -11 by a rule on what it read, and commits).
 *
 * Multi-process mode (lirndb_open_concurrent): a transaction that reads
 * (read-write or read-only) sees every commit that any process had
 * acknowledged before it began. A read-write transaction that wrote fails
 * at commit ({0, -1}, nothing written) when a transaction of another
 * process that committed after it began wrote a key it read with a get
 * (scans are not recorded) or wrote; the caller retries it as any refused
 * commit. Between the transactions of one process the rules above hold.
 * Write-only transactions are not checked against other processes: their
 * writes are blind, and the commit later in the log wins. */
LIRNDB_EXPORT TxnHandle lirndb_begin_txn(DatabaseHandle* db);
LIRNDB_EXPORT TxnHandle lirndb_begin_read_only(DatabaseHandle* db);
LIRNDB_EXPORT TxnHandle lirndb_begin_write_only(DatabaseHandle* db);

/* Commits: validates serializability, makes the writes durable as the sync
 * setting says, then visible. {0, -1} for NULL, a conflict, an unknown
 * transaction, a log failure or (multi-process) the writer slot not free
 * within 5 s. Either way the transaction has ended: a failed commit leaves
 * none of its writes, and its keys are free for the next transaction. */
LIRNDB_EXPORT TxnCommitResult lirndb_commit(DatabaseHandle* db, TxnHandle txn);

/* Drops the transaction's writes. 0, or -1 for NULL or an unknown
 * transaction. */
LIRNDB_EXPORT int32_t lirndb_abort(DatabaseHandle* db, TxnHandle txn);

/* ---- Keys and values ------------------------------------------------------
 * Keys and values are byte strings of any length (0 included). A path key
 * is the UTF-8 bytes of the text, so a path and a byte key with the same
 * bytes are the same key. */

/* Writes key -> value in the transaction. 0, or -1 for a NULL pointer, a
 * write-write conflict with another open transaction, an unknown transaction
 * or (multi-process) the writer slot not free within 5 s. */
LIRNDB_EXPORT int32_t lirndb_put(DatabaseHandle* db, TxnHandle txn, const uint8_t* key,
                                 size_t key_len, const uint8_t* value, size_t value_len);

/* Reads the value the transaction sees (its own writes first). 0: found, the
 * value as a returned buffer in *out / *out_len (free with
 * lirndb_free_bytes); 1: not found (outputs untouched); -1: a NULL pointer
 * or an unknown transaction. */
LIRNDB_EXPORT int32_t lirndb_get(DatabaseHandle* db, TxnHandle txn, const uint8_t* key,
                                 size_t key_len, uint8_t** out, size_t* out_len);

/* 1 present, 0 absent, -1 for a NULL pointer or an unknown transaction. */
LIRNDB_EXPORT int32_t lirndb_exists(DatabaseHandle* db, TxnHandle txn, const uint8_t* key,
                                    size_t key_len);

/* Deletes the key in the transaction (it need not exist). 0, or -1. */
LIRNDB_EXPORT int32_t lirndb_delete(DatabaseHandle* db, TxnHandle txn, const uint8_t* key,
                                    size_t key_len);

/* As lirndb_put, lirndb_get and lirndb_delete with a UTF-8 text as key. */
LIRNDB_EXPORT int32_t lirndb_put_path(DatabaseHandle* db, TxnHandle txn, const char* path,
                                      const uint8_t* value, size_t value_len);
LIRNDB_EXPORT int32_t lirndb_get_path(DatabaseHandle* db, TxnHandle txn, const char* path,
                                      uint8_t** out, size_t* out_len);
LIRNDB_EXPORT int32_t lirndb_delete_path(DatabaseHandle* db, TxnHandle txn, const char* path);

/* ---- Batches --------------------------------------------------------------
 * Buffers are little-endian, entries back to back without padding:
 *   put_many input:   u32 count, then count x (u32 key_len, u32 value_len, key, value)
 *   key list input:   u32 count, then count x (u32 key_len, key)
 *   get_many output:  u32 count, then count entries in input order, each a status
 *                     byte: 0 found + u32 value_len + value; 1 not found;
 *                     2 the read failed or the entry was missing or cut off.
 * A batch stops at the first entry that is cut off or whose write fails; what
 * it wrote before stays in the transaction (commit or abort decides). */

/* Number of pairs written; -1 for a NULL pointer or a length below 4. */
LIRNDB_EXPORT int32_t lirndb_put_many(DatabaseHandle* db, TxnHandle txn, const uint8_t* buf,
                                      size_t len);
/* Number of keys deleted; -1 as for lirndb_put_many. */
LIRNDB_EXPORT int32_t lirndb_delete_many(DatabaseHandle* db, TxnHandle txn, const uint8_t* buf,
                                         size_t len);
/* 0 with the get_many output as a returned buffer in *out / *out_len; -1 for
 * a NULL pointer or a length below 4. */
LIRNDB_EXPORT int32_t lirndb_get_many(DatabaseHandle* db, TxnHandle txn, const uint8_t* buf,
                                      size_t len, uint8_t** out, size_t* out_len);

/* ---- Scans ----------------------------------------------------------------
 * A scan collects every matching pair the transaction sees when it runs and
 * hands them out from a ScanIterator, which holds copies: it sees no later
 * writes and stays usable after the transaction ended and after lirndb_close.
 * One thread at a time may use an iterator. */
typedef struct ScanIterator ScanIterator;

/* Pairs with start <= key < end in byte order. A NULL pointer or a length of
 * 0 is an empty bound: no lower bound, no upper bound. An end below the start
 * gives no pairs. NULL for a NULL handle or an unknown transaction. Free with
 * lirndb_scan_free. */
LIRNDB_EXPORT ScanIterator* lirndb_scan(DatabaseHandle* db, TxnHandle txn, const uint8_t* start,
                                        size_t start_len, const uint8_t* end, size_t end_len);

/* Pairs whose key begins with the prefix (at least 2 bytes; NULL or length 0
 * is the empty prefix, which is refused). In key order when the database
 * keeps ordered keys (index policy 1 or 2), else in no fixed order. NULL when
 * refused. Free with lirndb_scan_free. */
LIRNDB_EXPORT ScanIterator* lirndb_scan_prefix(DatabaseHandle* db, TxnHandle txn,
                                               const uint8_t* prefix, size_t prefix_len);

/* 0: the next pair, key and value each as a returned buffer (free each with
 * lirndb_free_bytes); 1: no more pairs (outputs untouched); -1: a NULL
 * argument. */
LIRNDB_EXPORT int32_t lirndb_scan_next(ScanIterator* it, uint8_t** key, size_t* key_len,
                                       uint8_t** val, size_t* val_len);

/* Packs up to `max` next pairs into one returned buffer:
 *   u32 count, u8 done, then count x (u32 key_len, u32 value_len, key, value)
 * done is 1 when the iterator ran out, 0 when `max` pairs were packed.
 * Returns 1 when done and count is 0, else 0; the buffer is handed out in
 * both cases (free with lirndb_free_bytes). -1 for a NULL pointer or max 0. */
LIRNDB_EXPORT int32_t lirndb_scan_batch(ScanIterator* it, size_t max, uint8_t** out,
                                        size_t* out_len);

/* Releases the iterator and the pairs not yet taken. NULL: nothing. */
LIRNDB_EXPORT void lirndb_scan_free(ScanIterator* it);

/* The pairs under a text prefix (at least 2 bytes) whose key is valid UTF-8,
 * as a JSON array of {"path":"...","value":"..."} objects in scan order;
 * values that are not UTF-8 have U+FFFD in place of their invalid bytes.
 * Strings are JSON-escaped (control bytes, NUL included, as \u00XX), so the
 * text always parses. A returned text (free with lirndb_free_string), its
 * byte length in *out_len. NULL for a NULL argument, invalid UTF-8, a short
 * prefix or an unknown transaction. */
LIRNDB_EXPORT char* lirndb_scan_path(DatabaseHandle* db, TxnHandle txn, const char* prefix,
                                     size_t* out_len);

/* ---- Vector collections ---------------------------------------------------
 * A collection is a named set of documents inside a namespace: each document
 * has a text id, a vector of `dimension` floats and a JSON metadata value.
 * Documents are stored as records under "{ns}/collections/{name}/"; a
 * document's 128-bit id is the first 16 bytes of the BLAKE3 digest of its
 * id text, read little-endian (high half = bits 127..64). Similarity search
 * runs on an in-memory HNSW index per collection, kept for the process and
 * filled from the stored records the first time the collection is used
 * after an open. Namespaces and names may be any UTF-8 text (empty
 * included); a collection name must not hold '/', and every collection call
 * fails (-1, or NULL for the calls returning a text) for a namespace that is
 * "_graph", "_cache", "_traces", "_config" or "_namespaces" or begins with
 * one of them and "/", whose keys would lie among those features' records.
 * Metrics: 0 cosine (and every value other than 1 and 2), 1 Euclidean,
 * 2 dot product. Scores: 1 - distance for cosine, -distance otherwise
 * (the dot product itself for metric 2), so higher is closer.
 * Each call runs its own transactions; none takes a TxnHandle. */

/* A hit of lirndb_collection_search or lirndb_collection_keyword_search, in
 * an array the caller provides and owns. The two texts belong to the library
 * until lirndb_search_result_free releases them; either is NULL when its text
 * would hold a NUL byte. 24 bytes. */
typedef struct SearchResult {
  char* id;             /* the document's id text ("" when its record is gone) */
  float score;          /* higher is better */
  uint8_t reserved_[4]; /* not written */
  char* metadata_json;  /* the document's metadata as compact JSON ("{}" when gone) */
} SearchResult;

/* Stores the configuration {"dimension":D,"metric":M} (the metric byte as
 * given) and sets up the collection's index; creating it again rewrites the
 * record (the index of this process keeps its first dimension and metric).
 * 0, or -1 for a NULL or non-UTF-8 argument, a name holding '/', a
 * dimension of 0 or above 2^28 (268435456, the most an index holds) or a
 * failed commit. */
LIRNDB_EXPORT int32_t lirndb_collection_create(DatabaseHandle* db, const char* ns, const char* name,
                                               uint64_t dimension, uint8_t metric);

/* The namespace's collection names as a JSON array of strings (escaped), in
 * key order, e.g. ["docs","faq"]; [] when there are none. A returned text
 * (free with lirndb_free_string), its length in *out_len. NULL on failure. */
LIRNDB_EXPORT char* lirndb_collection_list(DatabaseHandle* db, const char* ns, size_t* out_len);

/* Number of documents stored in the collection; -1 on failure. */
LIRNDB_EXPORT int64_t lirndb_collection_count(DatabaseHandle* db, const char* ns, const char* name);

/* Deletes the configuration and every document of the collection in one
 * transaction, then its index. Host documents under ".../vectors/" stay.
 * 0 (also for a collection that never existed), or -1 (a name holding '/'
 * included). */
LIRNDB_EXPORT int32_t lirndb_collection_delete(DatabaseHandle* db, const char* ns,
                                               const char* name);

/* Stores one document: `dimension` floats from `vector` and the metadata
 * text (NULL, invalid UTF-8, text that is not JSON, or JSON nested deeper
 * than 128 levels store {}). Re-inserting an id replaces the document. With
 * a configuration, `dimension` must equal the configured one; without, any
 * dimension is stored (searches need the configuration). The document is
 * searchable once this returns. 0, or -1 (a name holding '/' included). */
LIRNDB_EXPORT int32_t lirndb_collection_insert(DatabaseHandle* db, const char* ns, const char* name,
                                               const char* id, const float* vector,
                                               uint64_t dimension, const char* metadata_json);

/* Stores `count` documents in one transaction: ids[i], the floats
 * vectors[i * dimension .. (i + 1) * dimension - 1] and metadata[i]
 * (`metadata` may be NULL, and so may its entries). An id that is NULL or
 * not UTF-8 skips its document. Returns the number of documents stored, or
 * -1 for a NULL argument, a name holding '/', count 0 or above INT32_MAX, a
 * size that overflows,
 * a dimension other than the configured one, a failed commit, or (opened
 * with lirndb_open_concurrent) the writer slot not free within 5 s, in which
 * case nothing of the batch is stored. */
LIRNDB_EXPORT int32_t lirndb_collection_insert_batch(DatabaseHandle* db, const char* ns,
                                                     const char* name, const char* const* ids,
                                                     const float* vectors, uint64_t dimension,
                                                     const char* const* metadata, size_t count);

/* The k documents nearest to the query (`dimension` floats), best first,
 * written to out[0 .. n-1] (room for k records). Returns n (at most k and
 * the collection's size), 0 when the collection has no configuration, -1 on
 * failure (a dimension other than the configured one included). Each
 * written record's texts are the caller's to release with
 * lirndb_search_result_free(out, n); on -1 nothing is left to release. */
LIRNDB_EXPORT int32_t lirndb_collection_search(DatabaseHandle* db, const char* ns, const char* name,
                                               const float* query, uint64_t dimension, uint64_t k,
                                               SearchResult* out);

/* Similarity search into three arrays of n elements each: the ids' high and
 * low halves and the scores, best first. Of the k index hits it keeps those
 * scoring at least min_score (a floor applies only when min_score > 0) and,
 * when filter_json is a JSON object, those whose metadata is an object with
 * an equal member for every member of the filter (equality: same kind, 1 is
 * not 1.0, arrays in order, object members in any order). A filter that is
 * NULL, not JSON or not an object filters nothing. The filter is applied to
 * the k hits only, so fewer than k may come back although more documents
 * match. Returns n (also in *out_count); the arrays are released with
 * lirndb_collection_free_u64 / lirndb_collection_free_f32 and length n (with
 * n 0 they are non-NULL placeholders that own nothing). 0 with no output
 * written when the collection has no configuration; -1 on failure. */
LIRNDB_EXPORT int32_t lirndb_collection_search_soa(DatabaseHandle* db, const char* ns,
                                                   const char* name, const float* query,
                                                   uint64_t dimension, uint64_t k, float min_score,
                                                   const char* filter_json, uint64_t** out_ids_hi,
                                                   uint64_t** out_ids_lo, float** out_scores,
                                                   size_t* out_count);

/* The metadata records of `count` 128-bit ids (ids_hi[j], ids_lo[j]) as a
 * JSON array in input order, each {"id":"...","metadata":...}, or
 * {"id":"","metadata":{}} for an id without a record; [] for count 0. A
 * returned text (free with lirndb_free_string); NULL on failure. */
LIRNDB_EXPORT char* lirndb_collection_fetch_metadata_json(DatabaseHandle* db, const char* ns,
                                                          const char* name, const uint64_t* ids_hi,
                                                          const uint64_t* ids_lo, size_t count);

/* Term-count search over the JSON documents the host stored under
 * "{ns}/collections/{name}/vectors/" (members "id" string, "content" string,
 * "metadata" any). The query is lower-cased and split at white space; a
 * document scores the number of non-overlapping occurrences of each term in
 * its lower-cased metadata JSON and content. The k best documents scoring
 * above 0 are written to out, equal scores in key order. Returns their
 * number (0 for a query without terms), -1 on failure; release the records
 * with lirndb_search_result_free. */
LIRNDB_EXPORT int32_t lirndb_collection_keyword_search(DatabaseHandle* db, const char* ns,
                                                       const char* name, const char* query,
                                                       uint64_t k, SearchResult* out);

/* Releases the texts of results[0 .. count-1] (the array stays the
 * caller's); each record once only. NULL or count 0: nothing. */
LIRNDB_EXPORT void lirndb_search_result_free(SearchResult* results, size_t count);

/* Release the arrays of lirndb_collection_search_soa, `len` being its n.
 * NULL or len 0: nothing. */
LIRNDB_EXPORT void lirndb_collection_free_u64(uint64_t* ptr, size_t len);
LIRNDB_EXPORT void lirndb_collection_free_f32(float* ptr, size_t len);
/* ---- Namespaces -----------------------------------------------------------
 * An advisory registry of namespace names ("_namespaces/{name}", record
 * {"name":"...","created_at":unix seconds}); no other call reads it. A name
 * must not be empty, hold '/', or be one of the reserved names "_graph",
 * "_cache", "_traces", "_config", "_namespaces". */

/* Registers the name (again: a new creation time). 0, or -1 for a NULL or
 * invalid argument or a failed write or commit. */
LIRNDB_EXPORT int32_t lirndb_namespace_create(DatabaseHandle* db, const char* name);

/* The registered names as a JSON array of strings ("[]" when none), in key
 * order when the database keeps ordered keys. A returned text (free with
 * lirndb_free_string), its byte length in *out_len; NULL on failure. */
LIRNDB_EXPORT char* lirndb_namespace_list(DatabaseHandle* db, size_t* out_len);

/* Removes the registration and every key beginning with the name and '/'
 * in one transaction (graph, cache and trace records stay), then drops the
 * namespace's collection indexes from the process. 0 (also for a name never
 * registered), or -1 for a NULL or invalid argument or when any deletion or
 * the commit fails, in which case nothing was removed. */
LIRNDB_EXPORT int32_t lirndb_namespace_delete(DatabaseHandle* db, const char* name);

/* ---- Semantic cache -------------------------------------------------------
 * Values stored under a key text with an embedding of dim floats (host byte
 * order) and a time to live, found again by cosine similarity. Entries of
 * cache C lie at "_cache/{C}/{16 hex digits of the key's hash}"; cache "a"
 * never sees the entries of cache "a/b". Nothing is kept in memory: get,
 * clear and stats read every entry of the cache. The embedding and query
 * pointers are required also when dim is 0. */

/* Stores the entry, replacing the one of the same key. ttl_secs 0: never
 * expires; else it expires ttl_secs seconds from now (saturating). 0, or -1
 * for a NULL or invalid argument or a failed write or commit. */
LIRNDB_EXPORT int32_t lirndb_cache_put(DatabaseHandle* db, const char* cache_name, const char* key,
                                       const char* value, const float* embedding, size_t dim,
                                       uint64_t ttl_secs);

/* The value of the unexpired entry with dim floats most similar to the
 * query, similarity (cos + 1) / 2 (0 when either vector is all zeros), when
 * it is >= threshold; the first in key order wins ties. Exactly the value
 * that was put, as a returned text (free with lirndb_free_string), its byte
 * length in *out_len. NULL when none qualifies or on failure (*out_len
 * untouched). */
LIRNDB_EXPORT char* lirndb_cache_get(DatabaseHandle* db, const char* cache_name, const float* query,
                                     size_t dim, size_t* out_len, float threshold);

/* 0 deleted, 1 no entry of this key, -1 failure. */
LIRNDB_EXPORT int32_t lirndb_cache_delete(DatabaseHandle* db, const char* cache_name,
                                          const char* key);

/* Deletes every entry of the cache: the number deleted, or -1 (then none
 * was deleted). */
LIRNDB_EXPORT int64_t lirndb_cache_clear(DatabaseHandle* db, const char* cache_name);

/* {"cache_name":"...","total_entries":N,"expired_entries":N,
 * "active_entries":N,"total_bytes":N} (total_bytes: the stored records'
 * lengths), as a returned text (free with lirndb_free_string), its byte
 * length in *out_len. NULL on failure. */
LIRNDB_EXPORT char* lirndb_cache_stats(DatabaseHandle* db, const char* cache_name, size_t* out_len);

/* ---- Trace spans ----------------------------------------------------------
 * Records under "_traces/{trace id}" and "_traces/{trace id}/spans/{span id}";
 * times in microseconds since the Unix epoch. Ids are "trace_" or "span_"
 * and 16 lowercase hex digits. Each id is a returned text without a length
 * output, freed with lirndb_free_string; outputs are written only on
 * success. */

/* Starts a trace and its root span. 0, or -1 on failure (then neither
 * record is stored). */
LIRNDB_EXPORT int32_t lirndb_trace_start(DatabaseHandle* db, const char* name, char** out_trace_id,
                                         char** out_root_span_id);

/* Starts a span under the trace with the given parent id (neither is looked
 * up; any text, the empty one included). 0, or -1 on failure. */
LIRNDB_EXPORT int32_t lirndb_trace_span_start(DatabaseHandle* db, const char* trace_id,
                                              const char* parent_span_id, const char* name,
                                              char** out_span_id);

/* Ends the span with status 1 "ok", 2 "error", anything else "unset", and
 * returns its duration in microseconds (0 when the clock reads earlier than
 * its start). A span ended before keeps its first end; the duration is
 * measured again. -1 for an unknown span, a span record whose start time
 * does not read (nothing is changed then) or a failure. */
LIRNDB_EXPORT int64_t lirndb_trace_span_end(DatabaseHandle* db, const char* trace_id,
                                            const char* span_id, uint8_t status);

/* ---- Property graph -------------------------------------------------------
 * Nodes and typed edges of a namespace, stored as records under "_graph/":
 *   node: {"id":"…","node_type":"…","properties":P}
 *   edge: {"from_id":"…","edge_type":"…","to_id":"…","properties":P}
 * Ids and types are JSON-escaped in records and answers (text without quote,
 * backslash or control bytes stands as given); P is the caller's properties
 * text, stored as given (NULL stores {}). It must be one JSON value (white
 * space around it allowed) nesting arrays and objects at most 128 deep; the
 * add calls refuse any other text. A stored record whose properties are not
 * such a value (written by the key-value calls, or by an earlier build) is
 * answered with null in their place, so every answer parses. One edge per
 * (from, type, to) and one node per id: adding again overwrites. Edges do
 * not need their nodes. Ids may hold any text, "/" included: the edges of
 * "a/b" are never taken for edges of "a". Since ids, types and namespaces
 * are joined by "/" in the keys, two records can map to one key (edges
 * ("a/b","t","z") and ("a","b/t","z"); node "x" of namespace "a/nodes" and
 * node "nodes/x" of "a"): the key's first record keeps it, an add of the
 * other fails, and a deletion removes only the record it names. Every call
 * runs in a transaction of its own. */

/* 0 written, -1 for a NULL argument (properties may be NULL), invalid
 * UTF-8, properties that are not one JSON value within 128 levels, a key
 * that holds another record (of another kind, or of other ids; it is kept
 * and nothing is written), or a failed write or commit. */
LIRNDB_EXPORT int32_t lirndb_graph_add_node(DatabaseHandle* db, const char* ns, const char* id,
                                            const char* node_type, const char* properties);
LIRNDB_EXPORT int32_t lirndb_graph_add_edge(DatabaseHandle* db, const char* ns, const char* from_id,
                                            const char* edge_type, const char* to_id,
                                            const char* properties);

/* 0 when deleted or absent (a key holding another record than this edge
 * counts as absent and is kept); -1 for a NULL argument, invalid UTF-8 or a
 * failed read, deletion or commit. */
LIRNDB_EXPORT int32_t lirndb_graph_delete_edge(DatabaseHandle* db, const char* ns,
                                               const char* from_id, const char* edge_type,
                                               const char* to_id);

/* Deletes the node, every edge leaving it and every temporal edge leaving
 * it (only records that are the node's and its edges; other records at
 * those keys stay); edges ending at it stay. 0, also for a node that does
 * not exist; -1 as for lirndb_graph_delete_edge, and then nothing was
 * deleted. */
LIRNDB_EXPORT int32_t lirndb_graph_delete_node(DatabaseHandle* db, const char* ns, const char* id);

/* {"neighbors":[E,…]}, each entry
 *   {"node_id":"…","direction":"outgoing"|"incoming","edge":<edge record>}
 * direction 0: edges leaving id (node_id its target), 1: edges ending at id
 * (node_id its source), 2: both, leaving ones first; any other value: an
 * empty list. edge_type keeps only edges of that type; NULL or a text that
 * is not UTF-8 keeps all. Incoming lookups read every edge of the namespace:
 * their cost grows with the namespace's edge count, not with the node's
 * degree. A returned text (free with lirndb_free_string), its byte length in
 * *out_len; NULL for a NULL argument, invalid UTF-8, or a failed begin or
 * read (memory running out among others: a read that failed never shows as
 * a shorter list). */
LIRNDB_EXPORT char* lirndb_graph_get_neighbors(DatabaseHandle* db, const char* ns, const char* id,
                                               uint8_t direction, const char* edge_type,
                                               size_t* out_len);

/* {"nodes":[<node record>,…],"edges":[<edge record>,…]}: the nodes reached
 * from start over at most max_depth edges (max_depth 0: start alone),
 * breadth-first for order 0, depth-first for any other order; the node
 * records in the order first reached (nodes without a record add none) and
 * every edge leaving a reached node. A returned text as above; NULL also
 * when a read fails or the transaction fails to commit. */
LIRNDB_EXPORT char* lirndb_graph_traverse(DatabaseHandle* db, const char* ns, const char* start,
                                          uint64_t max_depth, uint8_t order, size_t* out_len);

/* {"path":["from",…,"to"],"edges":[<edge record>,…]}: a path with the fewest
 * edges, at most max_depth, the edges in path order; from == to gives that
 * one id and no edges. A returned text as above; NULL when there is no such
 * path, as for a failure (a failed read included: it never gives a longer
 * path instead). */
LIRNDB_EXPORT char* lirndb_graph_find_path(DatabaseHandle* db, const char* ns, const char* from_id,
                                           const char* to_id, uint64_t max_depth, size_t* out_len);

/* ---- Temporal edges -------------------------------------------------------
 * Versions of a typed edge, each valid over [valid_from, valid_until);
 * valid_until 0 is open (no end yet). A version is keyed by its valid_from:
 * adding one with the same valid_from overwrites it. Stored as
 *   {"from_id":"…","edge_type":"…","to_id":"…","valid_from":N,
 *    "valid_until":M,"properties":P}
 * with ids, types and properties as for graph records (a record with
 * properties that are not one JSON value, or times not in decimal, is
 * answered with null properties and its times as read). Times are compared
 * as plain unsigned integers; the calls that read the clock use
 * milliseconds since the Unix epoch. No version ends before it starts. Not
 * listed by the graph calls above; deleting a node deletes the temporal
 * edges leaving it. */

/* Passed by value: 48 bytes, no padding. from_id, edge_type and to_id are
 * required; properties may be NULL ({}). */
typedef struct TemporalEdgeArgs {
  const char* from_id;
  const char* edge_type;
  const char* to_id;
  uint64_t valid_from;
  uint64_t valid_until; /* exclusive end; 0 open */
  const char* properties;
} TemporalEdgeArgs;

/* 0 written; -1 for a NULL argument, invalid UTF-8, properties as refused
 * by lirndb_graph_add_node, a valid_until other than 0 below valid_from, a
 * key that holds another record than a version of this edge (kept, nothing
 * written), or a failed write or commit. */
LIRNDB_EXPORT int32_t lirndb_add_temporal_edge(DatabaseHandle* db, const char* ns,
                                               TemporalEdgeArgs edge);

/* Closes every open version of exactly (from_id, edge_type, to_id) at the
 * current time, or at its valid_from when that lies later (the version then
 * holds at no time). 0 when at least one was closed, 1 when none was open, -1
 * for a NULL argument, invalid UTF-8 or a failed read, rewrite or commit
 * (then nothing was closed). */
LIRNDB_EXPORT int32_t lirndb_end_temporal_edge(DatabaseHandle* db, const char* ns,
                                               const char* from_id, const char* edge_type,
                                               const char* to_id);

/* The versions leaving node, as a JSON array of their records in key order:
 *   mode 0: valid at t (valid_from <= t, and open or t < valid_until);
 *   mode 1: overlapping [start, end) (valid_from < end and start <
 *           valid_until, an open version never ending);
 *   mode 2: valid now;
 *   any other mode: [].
 * Arguments a mode does not use are ignored. edge_type (NULL: all) keeps
 * only versions of that type. A returned text (free with
 * lirndb_free_string), its byte length in *out_len; NULL for a NULL
 * argument, invalid UTF-8 (edge_type included) or a failed read or commit. */
LIRNDB_EXPORT char* lirndb_query_temporal_graph(DatabaseHandle* db, const char* ns,
                                                const char* node, uint8_t mode, uint64_t t,
                                                uint64_t start, uint64_t end, const char* edge_type,
                                                size_t* out_len);

/* ---- Tables, SQL and settings --------------------------------------------
 * Table schemas are held by the database; no call of this library registers
 * one, so a database reports no tables. */

/* Checks that `sql` is UTF-8 and runs the empty-table query in `txn`; the
 * statement itself is neither parsed nor executed (LirnDB has no SQL). The
 * query's result as TOON text, a returned text (free with
 * lirndb_free_string), its byte length in *out_len; the empty-table query
 * is refused by the engine, so the call returns NULL (after counting two
 * queries). NULL also for a NULL argument or invalid UTF-8. */
LIRNDB_EXPORT char* lirndb_execute_sql(DatabaseHandle* db, TxnHandle txn, const char* sql,
                                       size_t* out_len);

/* The table names as a JSON array of strings ("[]" when there are none), a
 * returned text. NULL for a NULL argument. */
LIRNDB_EXPORT char* lirndb_list_tables(DatabaseHandle* db, size_t* out_len);

/* One table's schema, a returned text:
 *   {"table":"...","columns":[{"name":"...","type":"Int64","nullable":false},...]}
 * type one of Int64, UInt64, Float64, Text, Binary, Bool. NULL for a NULL
 * argument, invalid UTF-8 or an unknown table. */
LIRNDB_EXPORT char* lirndb_get_table_schema(DatabaseHandle* db, const char* table, size_t* out_len);

/* Records index policy 0..3 for the table (kept in memory until close; it
 * changes no behaviour). 0; -1 for a NULL argument or invalid UTF-8; -2 for
 * a policy above 3 (the name is checked first). */
LIRNDB_EXPORT int32_t lirndb_set_table_index_policy(DatabaseHandle* db, const char* table,
                                                    uint8_t policy);

/* The table's recorded policy, or the open's index policy for a table never
 * set. 255 for a NULL argument, invalid UTF-8 or memory running out, 0
 * after another internal failure. */
LIRNDB_EXPORT uint8_t lirndb_get_table_index_policy(DatabaseHandle* db, const char* table);

/* Stores the compression setting (it changes no behaviour) as decimal text
 * under the key "_config/compression", in a transaction of its own. 0; -1
 * for NULL or a failed write or commit. */
LIRNDB_EXPORT int32_t lirndb_set_compression(DatabaseHandle* db, uint8_t value);

/* The stored setting: an optional '+' and decimal digits up to 255; 0 when
 * the key is missing or holds anything else. 255 for NULL, a transaction
 * that could not begin, a failed read or memory running out (never 0 for a
 * setting that could not be read), 0 after another internal failure. */
LIRNDB_EXPORT uint8_t lirndb_get_compression(DatabaseHandle* db);

/* ---- Maintenance and statistics ------------------------------------------ */

/* The database's statistics, returned by value. 40 bytes. */
typedef struct StorageStats {
  uint64_t memtable_size_bytes; /* the memtable's size counter */
  uint64_t wal_size_bytes;      /* size of wal.log on disk; 0 when unreadable */
  uint64_t active_transactions; /* begun and not yet ended */
  uint64_t min_active_snapshot; /* lowest snapshot a live transaction may read */
  uint64_t last_checkpoint_lsn; /* the last lirndb_checkpoint_full since open, else 0 */
} StorageStats;

/* Writes out the log and fsyncs it. 0, or -1 for NULL, a failed sync or an
 * allocation failure. The two names are the same call. */
LIRNDB_EXPORT int32_t lirndb_checkpoint(DatabaseHandle* db);
LIRNDB_EXPORT int32_t lirndb_fsync(DatabaseHandle* db);

/* Appends a checkpoint record to the log and syncs it. Returns its sequence
 * number (the number of records before it), which lirndb_stats then shows
 * as last_checkpoint_lsn. 0 for NULL, a failed append or sync, or an
 * allocation failure (last_checkpoint_lsn then stays as it was); 0 is also
 * the number of a checkpoint that is the log's first record. In
 * multi-process mode the count is of the log as this process has read it:
 * its own records and those of other processes up to the call. */
LIRNDB_EXPORT uint64_t lirndb_checkpoint_full(DatabaseHandle* db);

/* Compacts the log: rewrites wal.log as one committed transaction holding
 * every committed key's current value (plus the records of commits still in
 * flight), fsyncs it and puts it in place of the old log, so overwritten and
 * deleted values no longer take room. Nothing committed is lost, also when
 * the process dies during the call: the directory then holds the old or the
 * new log, both complete. Commits wait while it runs. 0; -1 for NULL, an I/O
 * or allocation failure (the old log stays in use, whole, and the handle
 * goes on working) or a database opened with lirndb_open_concurrent (its
 * log holds other processes' records). */
LIRNDB_EXPORT int32_t lirndb_truncate_wal(DatabaseHandle* db);

/* Reclaims old versions of recently written keys that no live transaction
 * can read any more; a version a live snapshot still reads is kept. Returns
 * the number reclaimed; UINT64_MAX for NULL or an allocation failure (some
 * unreadable versions may have been reclaimed then). Nothing else reclaims
 * them, in either mode: a host that overwrites or deletes keys must call it
 * now and then, or memory grows with every overwrite. With lirndb_open_concurrent
 * every process must call it, those that only read too: each process holds
 * the versions of the other processes' overwrites it has taken in. */
LIRNDB_EXPORT uint64_t lirndb_gc(DatabaseHandle* db);

/* The statistics; all zeros for NULL. */
LIRNDB_EXPORT StorageStats lirndb_stats(DatabaseHandle* db);

/* The statistics and the usage counters as one JSON object, a returned text
 * (free with lirndb_free_string), keys in this order, values unsigned
 * decimal, no spaces:
 *   {"memtable_size_bytes":N,"wal_size_bytes":N,"active_transactions":N,
 *    "min_active_snapshot":N,"last_checkpoint_lsn":N,"transactions_started":N,
 *    "transactions_committed":N,"transactions_aborted":N,"queries_executed":N,
 *    "bytes_written":N,"bytes_read":N}
 * Each value is read atomically; together they are not one snapshot. NULL
 * for a NULL argument or an allocation failure. */
LIRNDB_EXPORT char* lirndb_stats_json(DatabaseHandle* db, size_t* out_len);

/* ---- Backup and restore --------------------------------------------------
 * A backup is a directory holding a copy of every regular file of the
 * database directory at the same relative path (except ".lock" and
 * ".mvcc_metadata", which belong to the processes that have the database
 * open), and "manifest.json", written last: pretty JSON with the members
 * timestamp_us, created_at (local time, RFC 3339), size_bytes, file_count,
 * database_version (the library's version), checksum (SHA-256 over the lines
 * "path:sha256-of-file" in sorted path order, joined by line feeds) and
 * source_path. A directory without a manifest is an unfinished backup.
 * Paths are UTF-8 texts used as given. No call follows a symbolic link
 * inside the directories it copies between, and none reads or writes
 * anything but regular files. */

/* Copies the open database into `backup_dir` (created with its parents):
 * the log up to the records accepted when the call began (complete records
 * only, fsynced first), every other file as it is; every copy and the
 * manifest are fsynced. 0; -1 for a NULL or non-UTF-8 argument, a backup
 * directory that is, lies inside or contains the database directory (also
 * through a link; nothing is created then), a failed log sync, or any I/O
 * or allocation failure (then no manifest is left, not even an older one). */
LIRNDB_EXPORT int32_t lirndb_backup_create(DatabaseHandle* db, const char* backup_dir);

/* The backups in the subdirectories of `root`, newest first, as a returned
 * text (free with lirndb_free_string), its byte length in *out_len:
 *   [{"name":"lirndb-backup-<timestamp_us>","timestamp":"lirndb-backup-<timestamp_us>","size_bytes":0},...]
 * "[]" when root does not exist; subdirectories without a readable manifest
 * are left out. NULL for a NULL or non-UTF-8 argument, a root that cannot
 * be listed or an allocation failure. */
LIRNDB_EXPORT char* lirndb_backup_list(const char* root, size_t* out_len);

/* Copies the backup's files into the open database's directory, over the
 * files of the same names (files the backup lacks stay), the log last.
 * Commits on the handle that overlap the call: the log is replaced once no
 * commit is under way, and commits that come meanwhile wait until the
 * restored log is in place. So a commit that returns 0 either had finished
 * before the log was replaced (the backup then replaces it, as it does every
 * earlier commit) or follows the restored log and survives the next open, as
 * does every commit made after this call returns; a commit that fails
 * leaves nothing behind.
 * Reads: the open handle keeps reading what it holds in memory (its data
 * from before the restore plus what it commits afterwards) until it is
 * closed; the restored data is read from the next open on. 0; -1 for
 * a NULL or non-UTF-8 argument, a backup that does not verify (see
 * lirndb_backup_verify; nothing is changed then), a backup directory that
 * is, lies inside or contains the database directory, a database opened
 * with lirndb_open_concurrent, or an I/O or allocation failure (after an
 * allocation failure the log is the old one, whole). */
LIRNDB_EXPORT int32_t lirndb_backup_restore(DatabaseHandle* db, const char* backup_dir);

/* Checks a backup's files against three members of its manifest: checksum
 * (recomputed from every file's SHA-256), file_count and size_bytes. 1: the
 * three agree and there is at least one file; 0: one of them differs (a
 * file altered, added or removed, or one of these three members edited) or
 * there are no files; -1: a NULL or non-UTF-8 argument, no manifest or one
 * that does not parse (all seven members present, of their types), files
 * that cannot be read, or an allocation failure. The other members (timestamp_us, created_at,
 * database_version, source_path) are covered by no checksum and not
 * compared: an edited value of the right type still verifies. */
LIRNDB_EXPORT int32_t lirndb_backup_verify(const char* backup_dir);

#ifdef __cplusplus
}
#endif

#endif /* LIRNDB_H_ */

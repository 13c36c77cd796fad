// lirndb_ exports of the semantic cache: put, get by similarity, delete,
// clear, stats.
#include <algorithm>
#include <cstdint>

#include "lirndb-storage/src/ffi/cache.h"
#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/wall_clock.h"
#include "lirndb.h"

namespace {

// Whether `p` can be the host's array of dim floats: not null, and not more
// floats than memory can hold.
bool floats_fit(const float* p, size_t dim) {
  // Dividing avoids a dim * sizeof(float) that could wrap. With 8-byte sizes and 4-byte floats the
  // largest dim is 2^62 - 1. A null pointer is refused even when dim is 0.
  return p != nullptr && dim <= SIZE_MAX / sizeof(float);
}

}  // namespace

extern "C" {

LIRNDB_EXPORT int32_t lirndb_cache_put(DatabaseHandle* db, const char* cache_name, const char* key,
                                       const char* value, const float* embedding, size_t dim,
                                       uint64_t ttl_secs) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr || cache_name == nullptr || key == nullptr || value == nullptr) return -1;
    const auto c = read_text(cache_name);
    const auto k = read_text(key);
    const auto v = read_text(value);
    if (!floats_fit(embedding, dim) || !c || !k || !v) return -1;
    uint64_t now = 0;
    // The clock is read only when there is a ttl. With ttl 0, cache_expires_at returns 0 whatever
    // now is, so an entry that never expires can be stored even when the clock cannot be read.
    if (ttl_secs != 0) {
      const auto t = lirndb_storage::ffi::unix_seconds();
      if (!t) return -1;
      now = *t;
    }
    const uint64_t expires_at = lirndb_storage::ffi::cache_expires_at(now, ttl_secs);
    // Built only after floats_fit has passed, so pointer and dim have been checked by then.
    const FloatInput emb(embedding, dim);
    return lirndb_storage::ffi::cache_put(*d, *c, *k, *v, emb.span(), expires_at).ok() ? 0 : -1;
  });
}

// nullptr stands for a miss as well as for bad arguments, an unreadable clock or a failed scan;
// the host cannot tell these apart from the result.
LIRNDB_EXPORT char* lirndb_cache_get(DatabaseHandle* db, const char* cache_name, const float* query,
                                     size_t dim, size_t* out_len, float threshold) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || cache_name == nullptr || out_len == nullptr) return nullptr;
    const auto c = read_text(cache_name);
    if (!floats_fit(query, dim) || !c) return nullptr;
    const auto now = lirndb_storage::ffi::unix_seconds();
    if (!now) return nullptr;
    const FloatInput q(query, dim);
    auto value = lirndb_storage::ffi::cache_get(*d, *c, q.span(), threshold, *now);
    if (!value.ok() || !value->has_value()) return nullptr;
    return lirndb_storage::ffi::return_text(**value, out_len);
  });
}

// 0 means deleted, 1 means there was no entry holding this key text, and -1 means bad arguments or
// a failed transaction. A plain truth test would read this backwards.
LIRNDB_EXPORT int32_t lirndb_cache_delete(DatabaseHandle* db, const char* cache_name,
                                          const char* key) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    const auto c = read_text(cache_name);
    const auto k = read_text(key);
    if (d == nullptr || !c || !k) return -1;
    auto deleted = lirndb_storage::ffi::cache_delete(*d, *c, *k);
    if (!deleted.ok()) return -1;
    return *deleted ? 0 : 1;
  });
}

LIRNDB_EXPORT int64_t lirndb_cache_clear(DatabaseHandle* db, const char* cache_name) {
  return guarded<int64_t>(-1, [&]() -> int64_t {
    Database* d = db_of(db);
    const auto c = read_text(cache_name);
    if (d == nullptr || !c) return -1;
    auto n = lirndb_storage::ffi::cache_clear(*d, *c);
    if (!n.ok()) return -1;
    // Clamped before the cast, because a count above INT64_MAX would turn negative and look like
    // the -1 of a failure.
    return static_cast<int64_t>(std::min<uint64_t>(*n, INT64_MAX));
  });
}

// A cache without entries still gives a text, with every count at 0; nullptr is kept for bad
// arguments and failures. The clock is read once, before the scan, so all entries are judged
// against the same second.
LIRNDB_EXPORT char* lirndb_cache_stats(DatabaseHandle* db, const char* cache_name,
                                       size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    const auto c = read_text(cache_name);
    if (d == nullptr || !c || out_len == nullptr) return nullptr;
    const auto now = lirndb_storage::ffi::unix_seconds();
    if (!now) return nullptr;
    auto text = lirndb_storage::ffi::cache_stats(*d, *c, *now);
    if (!text.ok()) return nullptr;
    return lirndb_storage::ffi::return_text(*text, out_len);
  });
}

}  // extern "C"

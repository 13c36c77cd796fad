// The semantic cache: values stored under a key text with an embedding and
// an optional expiry, found again by cosine similarity to a query vector.
//
// Entry: key "_cache/{cache}/{hash}" (hash = xxh3_64_early of the key text,
// 16 lowercase hex digits), record
//   {"key":"…","value":"…","embedding":[f,f,…],"expires_at":N}
// with key and value JSON-escaped, floats as number_text writes them, and
// N the Unix second after which the entry is expired (0: never). One entry
// per (cache, hash): a put of a key with the same hash replaces it.
//
// The cache keeps nothing in memory: get, clear and stats read every entry
// of the cache in one prefix scan and judge them one at a time. The prefix
// of cache "a" also covers cache "a/b"; only keys whose remainder is the 16
// digits belong to "a". Records are read by template (leading fields from
// the start, each string field up to its closing quote), so no text a
// caller stored can move a field.
//
// Times are whole seconds since the Unix epoch, passed in by the caller.
//
// Thread-safety: each call runs its own implicit transaction; the storage
// engine isolates concurrent calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"

namespace lirndb_storage::ffi {

// The entry's expires_at for a put at `now_secs`: 0 for ttl 0 (never
// expires), else now + ttl, saturating at 2^64-1 instead of wrapping to a
// time in the past.
uint64_t cache_expires_at(uint64_t now_secs, uint64_t ttl_secs);

// Stores (or replaces) the entry of `key` (write form).
lirndb_core::Status cache_put(Database& db, std::string_view cache, std::string_view key,
                              std::string_view value, std::span<const float> embedding,
                              uint64_t expires_at);

// The value of the live entry most similar to `query` among those with as
// many floats as the query, when that similarity is >= threshold; the first
// in scan order wins ties. Similarity, in float arithmetic with sums in
// index order: (dot / (|q| |e|) + 1) / 2, or 0 when either norm is 0. An
// entry is live unless its expires_at is non-zero and below `now_secs`.
// nullopt when nothing qualifies (a NaN threshold never does). Read form; a
// failed scan aborts.
lirndb_core::Result<std::optional<std::string>> cache_get(Database& db, std::string_view cache,
                                                          std::span<const float> query,
                                                          float threshold, uint64_t now_secs);

// Deletes the entry of `key`: true when it was there and held this key
// text, false when there is none (a colliding key's entry is left alone).
lirndb_core::Result<bool> cache_delete(Database& db, std::string_view cache, std::string_view key);

// Deletes every entry of the cache; the number deleted. A failed read or
// deletion aborts: nothing is deleted then.
lirndb_core::Result<uint64_t> cache_clear(Database& db, std::string_view cache);

// {"cache_name":"…","total_entries":N,"expired_entries":N,
//  "active_entries":N,"total_bytes":N}: entries, those expired at
// `now_secs`, the rest, and the summed record lengths.
lirndb_core::Result<std::string> cache_stats(Database& db, std::string_view cache,
                                             uint64_t now_secs);

}  // namespace lirndb_storage::ffi

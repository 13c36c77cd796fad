/*
 * Keeps cache entries as JSON text records under hashed keys and answers each request from the
 * store. A put assembles its record from the head constants, and read_entry walks the same
 * constants in the same order to cut it apart again. Get and stats share one path: a prefix scan,
 * the for_each_entry filter, a UTF-8 check, then read_entry and expired. Delete and clear hold one
 * ImplicitTxn across their reads and erases, and abort it when one of these fails.
 */
#include "lirndb-storage/src/ffi/cache.h"

#include <cmath>
#include <limits>

#include "lirndb-core/hash.h"
#include "lirndb-core/utf8.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"
#include "lirndb-storage/src/ffi/json_text.h"
#include "lirndb-storage/src/ffi/keyspace.h"
#include "lirndb-storage/src/ffi/number_text.h"

namespace lirndb_storage::ffi {

using lirndb_core::Result;
using lirndb_core::Status;

namespace {

// These texts are the stored format. Changing one also changes what read_entry and cache_delete
// match, so records already stored would stop being recognised.
constexpr std::string_view kKeyHead = "{\"key\":\"";
constexpr std::string_view kValueHead = ",\"value\":\"";
constexpr std::string_view kEmbeddingHead = ",\"embedding\":[";
constexpr std::string_view kExpiresHead = "],\"expires_at\":";

// The fields of an entry record, as they stand in the text.
struct EntryFields {
  // Both views point into the record passed to read_entry, so they must not outlive it.
  std::string_view escaped_value;
  std::string_view embedding;          // the floats between the brackets
  std::optional<uint64_t> expires_at;  // nullopt: does not read, never expires
};

std::optional<EntryFields> read_entry(std::string_view record) {
  const auto rest = after_head(record, kKeyHead);
  if (!rest) return std::nullopt;
  const auto key = split_escaped(*rest);
  if (!key) return std::nullopt;
  const auto value_rest = after_head(key->after, kValueHead);
  if (!value_rest) return std::nullopt;
  const auto value = split_escaped(*value_rest);
  if (!value) return std::nullopt;
  const auto emb_rest = after_head(value->after, kEmbeddingHead);
  if (!emb_rest) return std::nullopt;
  const auto tail = split_last(*emb_rest, kExpiresHead);
  if (!tail) return std::nullopt;
  EntryFields f{value->escaped, tail->before, std::nullopt};
  // For a tail of "1700}" the brace is dropped and "1700" is read. Without a closing brace
  // expires_at stays nullopt, yet the entry is still returned and counts as live.
  if (!tail->after.empty() && tail->after.back() == '}') {
    f.expires_at = read_u64(tail->after.substr(0, tail->after.size() - 1));
  }
  return f;
}

// The comparison is strict: an entry with expires_at 100 is live at second 100 and expired at 101.
bool expired(const EntryFields& f, uint64_t now_secs) {
  return f.expires_at && *f.expires_at != 0 && *f.expires_at < now_secs;
}

// The scanned pairs that are entries of `cache` itself.
template <class F>
void for_each_entry(const KvPairs& pairs, std::string_view prefix, F&& f) {
  for (const KvPair& kv : pairs) {
    const auto rem = keyspace::remainder(kv.first, prefix);
    if (rem && keyspace::is_hex16(*rem)) f(kv);
  }
}

// Cosine similarity mapped onto [0, 1] of the query and the stored floats
// of `text`, or nullopt when the text does not hold exactly query.size()
// floats. Float arithmetic, sums in index order.
std::optional<float> similarity(std::span<const float> query, float nq, std::string_view text) {
  float dot = 0;
  float ne = 0;
  size_t n = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // A piece that does not read as a float is skipped without advancing n, so the next float that
    // reads pairs with the same query element.
    if (const auto e = read_f32(piece)) {
      // Checked before query[n] is used, which keeps the index in range for a stored vector longer
      // than the query.
      if (n == query.size()) return std::nullopt;  // more floats than the query has
      dot += query[n] * *e;
      ne += *e * *e;
      ++n;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (n != query.size()) return std::nullopt;
  // A zero norm would make the division below 0/0, a NaN.
  if (nq == 0 || ne == 0) return 0.0f;
  // For query (1,0), a stored (1,0) gives 1, (0,1) gives 0.5 and (-1,0) gives 0. A threshold of
  // 0.5 therefore still admits orthogonal vectors.
  return (dot / (std::sqrt(nq) * std::sqrt(ne)) + 1.0f) * 0.5f;
}

}  // namespace

uint64_t cache_expires_at(uint64_t now_secs, uint64_t ttl_secs) {
  if (ttl_secs == 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Compares with the room left, because now_secs + ttl_secs could itself wrap. With now at kMax -
  // 10 and a ttl of 20, 20 > 10 yields kMax.
  return ttl_secs > kMax - now_secs ? kMax : now_secs + ttl_secs;
}

Status cache_put(Database& db, std::string_view cache, std::string_view key, std::string_view value,
                 std::span<const float> embedding, uint64_t expires_at) {
  std::string record;
  // A capacity hint only; escapes or long floats just make the string grow. The 64 covers the
  // other three heads (39), two quotes, the brace and up to 20 expiry digits, 62 in all.
  record.reserve(kKeyHead.size() + key.size() + value.size() + 64 + embedding.size() * 12);
  record += kKeyHead;
  append_json_escaped(record, key);
  record += '"';
  record += kValueHead;
  append_json_escaped(record, value);
  record += '"';
  record += kEmbeddingHead;
  for (size_t i = 0; i < embedding.size(); ++i) {
    if (i != 0) record += ',';
    append_f32(record, embedding[i]);
  }
  record += kExpiresHead;
  record += std::to_string(expires_at);
  record += '}';
  // The hash is of the raw key, not its escaped form. cache_delete must hash the same way to find
  // the entry.
  const std::string k = keyspace::cache_key(cache, lirndb_core::xxh3_64_early(key));
  return run_write(db, [&](ImplicitTxn& txn) { return txn.put(k, record); });
}

Result<std::optional<std::string>> cache_get(Database& db, std::string_view cache,
                                             std::span<const float> query, float threshold,
                                             uint64_t now_secs) {
  const std::string prefix = keyspace::cache_prefix(cache);
  LIRNDB_ASSIGN_OR_RETURN(KvPairs pairs, read_prefix(db, prefix));
  float nq = 0;
  // nq is the squared length, summed once for the whole scan; similarity takes the root.
  for (float q : query) nq += q * q;
  std::optional<std::string> best;
  float best_sim = 0;
  for_each_entry(pairs, prefix, [&](const KvPair& kv) {
    if (!lirndb_core::is_valid_utf8(kv.second)) return;
    const auto f = read_entry(kv.second);
    if (!f || expired(*f, now_secs)) return;
    const auto sim = similarity(query, nq, f->embedding);
    // The negated comparisons make a NaN similarity fail too, where a plain "less than" would let
    // it through. The strict > keeps the earlier entry on a tie.
    if (!sim || !(*sim >= threshold) || (best && !(*sim > best_sim))) return;
    auto value = json_unescape(f->escaped_value);
    // Leaving before best_sim is raised means an entry whose value does not unescape cannot shut
    // out a less similar one.
    if (!value) return;
    best = std::move(value);
    best_sim = *sim;
  });
  return best;
}

Result<bool> cache_delete(Database& db, std::string_view cache, std::string_view key) {
  const std::string k = keyspace::cache_key(cache, lirndb_core::xxh3_64_early(key));
  std::string head(kKeyHead);
  append_json_escaped(head, key);
  // The closing quote belongs to the match: without it, deleting key "ab" would also accept a
  // record of key "abc".
  head += '"';
  head += kValueHead;
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  Result<std::optional<std::string>> record = txn.get(k);
  if (!record.ok()) {
    txn.abort();
    return std::move(record).error();
  }
  // The entry is this key's only when its record names this key text; an
  // entry of another key with the same hash is not deleted.
  if (!record->has_value() || !after_head(**record, head)) {
    (void)txn.commit();
    // Nothing was erased on this path, so the answer does not depend on how the commit ends.
    return false;
  }
  if (Status s = txn.erase(k); !s.ok()) {
    txn.abort();
    return std::move(s).error();
  }
  LIRNDB_RETURN_IF_ERROR(txn.commit());
  return true;
}

Result<uint64_t> cache_clear(Database& db, std::string_view cache) {
  const std::string prefix = keyspace::cache_prefix(cache);
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  Result<KvPairs> pairs = txn.scan_unchecked(prefix);
  if (!pairs.ok()) {
    txn.abort();
    return std::move(pairs).error();
  }
  // A deletion that fails (say, memory ran out) aborts the clear: a count
  // of the rest would report a clear that left entries behind.
  uint64_t deleted = 0;
  Status failed = lirndb_core::OkStatus();
  for_each_entry(*pairs, prefix, [&](const KvPair& kv) {
    // for_each_entry has no early exit, so after a failure the remaining calls return at once and
    // the first error is kept.
    if (!failed.ok()) return;
    failed = txn.erase(kv.first);
    if (failed.ok()) ++deleted;
  });
  if (!failed.ok()) {
    txn.abort();
    return std::move(failed).error();
  }
  LIRNDB_RETURN_IF_ERROR(txn.commit());
  return deleted;
}

Result<std::string> cache_stats(Database& db, std::string_view cache, uint64_t now_secs) {
  const std::string prefix = keyspace::cache_prefix(cache);
  LIRNDB_ASSIGN_OR_RETURN(KvPairs pairs, read_prefix(db, prefix));
  uint64_t total = 0;
  uint64_t expired_n = 0;
  uint64_t bytes = 0;
  for_each_entry(pairs, prefix, [&](const KvPair& kv) {
    // Counted before the record is judged, so one that cannot be read still adds to the total and
    // the bytes and shows up as active. expired_n can never pass total, which keeps the
    // subtraction below from wrapping.
    ++total;
    bytes += kv.second.size();
    if (!lirndb_core::is_valid_utf8(kv.second)) return;
    const auto f = read_entry(kv.second);
    if (f && expired(*f, now_secs)) ++expired_n;
  });
  std::string out = "{\"cache_name\":\"";
  append_json_escaped(out, cache);
  out += "\",\"total_entries\":" + std::to_string(total);
  out += ",\"expired_entries\":" + std::to_string(expired_n);
  out += ",\"active_entries\":" + std::to_string(total - expired_n);
  out += ",\"total_bytes\":" + std::to_string(bytes);
  out += '}';
  return out;
}

}  // namespace lirndb_storage::ffi

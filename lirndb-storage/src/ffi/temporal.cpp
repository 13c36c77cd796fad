/*
 * Stores, closes, queries and deletes versions of graph edges, finding them by scanning a key
 * prefix. Since ids may contain '/', a prefix can also cover other edges' keys, so each scanned
 * record is parsed and matched against its key and the wanted fields before it is used. Those
 * comparisons use JSON-escaped text, the form in which the parsed records hold their fields.
 * Adding, ending and querying run their own transaction, while temporal_delete_from works inside
 * the caller's.
 */
#include "lirndb-storage/src/ffi/temporal.h"

#include <time.h>

#include <algorithm>
#include <limits>

#include "lirndb-core/utf8.h"
#include "lirndb-storage/src/ffi/graph_records.h"
#include "lirndb-storage/src/ffi/json_text.h"
#include "lirndb-storage/src/ffi/keyspace.h"

namespace lirndb_storage::ffi {

namespace {

using lirndb_core::Result;
using lirndb_core::Status;

// A version found under the versions leaving the node whose escaped id is
// `from`: kept only when its record starts at that node and its key is the
// one its fields give ("{type}/{to}/" and 16 hex digits after `prefix`).
std::optional<TemporalView> own_version(const KvPair& kv, std::string_view prefix,
                                        std::string_view from) {
  if (!lirndb_core::is_valid_utf8(kv.second)) return std::nullopt;
  auto v = read_temporal(kv.second);
  // The prefix of node "a" also covers versions leaving a node "a/b"; the record's own from field
  // tells them apart.
  if (!v || v->from != from) return std::nullopt;
  auto rem = keyspace::remainder(kv.first, prefix);
  auto type = field_text(v->edge_type);
  auto to = field_text(v->to);
  if (!rem || !type || !to || !keyspace::is_temporal_remainder(*rem, *type, *to)) {
    return std::nullopt;
  }
  return v;
}

// Decides whether a version answers the query; an unknown mode selects nothing and is not an
// error.
bool selected(const TemporalView& v, uint8_t mode, uint64_t t, uint64_t start, uint64_t end,
              uint64_t now) {
  auto valid_at = [&](uint64_t at) {
    return v.valid_from <= at && (v.valid_until == 0 || v.valid_until > at);
  };
  switch (mode) {
    case 0:
      return valid_at(t);
    case 1: {
      // An open version gets the largest end so that one test serves both cases. Both ends are
      // exclusive: [10, 20) does not overlap [20, 30), since 20 < 20 fails, but an open version
      // from 10 does.
      const uint64_t until =
          v.valid_until == 0 ? std::numeric_limits<uint64_t>::max() : v.valid_until;
      return v.valid_from < end && start < until;
    }
    case 2:
      return valid_at(now);
    default:
      return false;
  }
}

}  // namespace

uint64_t now_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Rounds down to whole milliseconds: 5 s and 250999999 ns give 5250.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

Status temporal_add(Database& db, std::string_view ns, std::string_view from,
                    std::string_view edge_type, std::string_view to, uint64_t valid_from,
                    uint64_t valid_until, std::string_view properties) {
  // The predicate lets put_record replace a held record only if it belongs to this same edge.
  return run_write(db, [&](ImplicitTxn& txn) {
    return put_record(
        txn, keyspace::temporal_key(ns, from, edge_type, to, valid_from),
        temporal_record(from, edge_type, to, valid_from, valid_until, properties),
        [&](std::string_view held) { return is_temporal_record(held, from, edge_type, to); });
  });
}

Result<bool> temporal_end(Database& db, std::string_view ns, std::string_view from,
                          std::string_view edge_type, std::string_view to) {
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  const std::string prefix = keyspace::temporal_edge_prefix(ns, from, edge_type, to);
  auto versions = txn.scan(prefix);
  if (!versions.ok()) {
    txn.abort();
    return versions.error();
  }
  // Exactly this edge's versions: the remainder is the 16 digits alone and
  // the record names the same three fields (the prefix also covers the
  // versions of a target "to/…").
  const std::string from_escaped = json_escape(from);
  const std::string type_escaped = json_escape(edge_type);
  const std::string to_escaped = json_escape(to);
  // Read once before the loop, so all versions open by then are closed at the same instant.
  const uint64_t now = now_millis();
  bool ended = false;
  for (const KvPair& kv : *versions) {
    auto rem = keyspace::remainder(kv.first, prefix);
    if (!rem || !keyspace::is_temporal_start(*rem)) continue;
    if (!lirndb_core::is_valid_utf8(kv.second)) continue;
    auto v = read_temporal(kv.second);
    if (!v || v->from != from_escaped || v->edge_type != type_escaped || v->to != to_escaped ||
        v->valid_until != 0) {
      continue;
    }
    // A version that starts later than now closes where it starts: an
    // interval never ends before it begins.
    const uint64_t until = std::max(now, v->valid_from);
    // With now 300, a version from 100 closes at 300 and one from 500 at 500, which leaves it
    // valid at no instant. A failed rewrite aborts the transaction, dropping the closings already
    // made in it.
    if (Status s = txn.put(kv.first, with_valid_until(kv.second, *v, until)); !s.ok()) {
      txn.abort();
      return s.error();
    }
    ended = true;
  }
  // The commit runs even when nothing was closed, and its failure is returned in place of the
  // answer.
  LIRNDB_RETURN_IF_ERROR(txn.commit());
  return ended;
}

Result<std::string> temporal_query(Database& db, std::string_view ns, std::string_view node,
                                   uint8_t mode, uint64_t t, uint64_t start, uint64_t end,
                                   std::optional<std::string_view> edge_type) {
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  const std::string prefix = keyspace::temporal_from_prefix(ns, node);
  auto versions = txn.scan(prefix);
  if (!versions.ok()) {
    txn.abort();
    return versions.error();
  }
  // The rest works on the scanned copy.
  LIRNDB_RETURN_IF_ERROR(txn.commit());
  // One reading serves the whole query, so every version is judged against the same moment in mode
  // 2.
  const uint64_t now = now_millis();
  const std::string from = json_escape(node);
  // Escaped once here to compare with the records' escaped fields; without a filter it stays
  // nullopt and every type passes.
  const std::optional<std::string> type_escaped =
      edge_type ? std::optional<std::string>(json_escape(*edge_type)) : std::nullopt;
  std::string out = "[";
  bool any = false;
  for (const KvPair& kv : *versions) {
    auto v = own_version(kv, prefix, from);
    if (!v || (type_escaped && v->edge_type != *type_escaped)) continue;
    if (!selected(*v, mode, t, start, end, now)) continue;
    if (any) out += ',';
    any = true;
    append_answer_version(out, kv.second, *v);
  }
  out += ']';
  return out;
}

// Neither commits nor aborts: on an error the caller must abort, or the deletions made before it
// would remain in the transaction.
Status temporal_delete_from(ImplicitTxn& txn, std::string_view ns, std::string_view id) {
  const std::string prefix = keyspace::temporal_from_prefix(ns, id);
  const std::string from = json_escape(id);
  LIRNDB_ASSIGN_OR_RETURN(KvPairs versions, txn.scan(prefix));
  for (const KvPair& kv : versions) {
    // Records that only share the prefix are skipped, so deleting node "a" keeps the versions
    // leaving "a/b".
    if (own_version(kv, prefix, from)) LIRNDB_RETURN_IF_ERROR(txn.erase(kv.first));
  }
  return lirndb_core::OkStatus();
}

}  // namespace lirndb_storage::ffi

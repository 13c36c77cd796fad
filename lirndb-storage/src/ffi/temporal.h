// Temporal edges of the C interface: versions of a typed edge, each valid
// over [valid_from, valid_until) (valid_until 0: still open), stored under
// "_graph/{ns}/temporal/{from}/{type}/{to}/" and valid_from as 16 hex
// digits. Times are compared as plain unsigned integers; the calls that read
// the clock use milliseconds since the Unix epoch. Each call is one
// implicit transaction.
//
// Thread-safety: any number of threads may call at once; two calls writing
// the same version conflict as the storage decides at commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"

namespace lirndb_storage::ffi {

// The wall clock in milliseconds since the Unix epoch.
uint64_t now_millis();

// Writes one version; a version of the same edge with the same valid_from
// is overwritten. A key holding any other record (ids with '/' can give two
// records one key) is refused and kept.
lirndb_core::Status temporal_add(Database& db, std::string_view ns, std::string_view from,
                                 std::string_view edge_type, std::string_view to,
                                 uint64_t valid_from, uint64_t valid_until,
                                 std::string_view properties);

// Closes every open version of exactly (from, edge_type, to) at the current
// time. True when at least one was closed. A failed scan or rewrite aborts.
lirndb_core::Result<bool> temporal_end(Database& db, std::string_view ns, std::string_view from,
                                       std::string_view edge_type, std::string_view to);

// The versions leaving `node` selected by `mode`, as a JSON array of their
// records in key order:
//   0: valid at t (valid_from <= t, open or t < valid_until);
//   1: overlapping [start, end) (valid_from < end, start < valid_until, an
//      open version counting as never ending);
//   2: valid now;
//   any other mode: none.
// `edge_type` keeps only versions of that type.
lirndb_core::Result<std::string> temporal_query(Database& db, std::string_view ns,
                                                std::string_view node, uint8_t mode, uint64_t t,
                                                uint64_t start, uint64_t end,
                                                std::optional<std::string_view> edge_type);

// Inside `txn`: deletes every version leaving `id` (node deletion). The
// first failed scan or deletion is returned.
lirndb_core::Status temporal_delete_from(ImplicitTxn& txn, std::string_view ns,
                                         std::string_view id);

}  // namespace lirndb_storage::ffi

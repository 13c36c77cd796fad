// lirndb_ exports of temporal edges: add a version, end the open versions,
// query the versions leaving a node.
#include <cstddef>
#include <optional>
#include <string_view>

#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/graph.h"
#include "lirndb-storage/src/ffi/temporal.h"
#include "lirndb.h"

// The host passes this struct by value, so its layout is part of the binary interface. Six 8-byte
// fields (three pointers, two times, one pointer) make 48 bytes; a reordered field or another
// pointer size stops the build.
static_assert(sizeof(TemporalEdgeArgs) == 48 && offsetof(TemporalEdgeArgs, from_id) == 0 &&
              offsetof(TemporalEdgeArgs, edge_type) == 8 &&
              offsetof(TemporalEdgeArgs, to_id) == 16 &&
              offsetof(TemporalEdgeArgs, valid_from) == 24 &&
              offsetof(TemporalEdgeArgs, valid_until) == 32 &&
              offsetof(TemporalEdgeArgs, properties) == 40);

using lirndb_storage::ffi::read_edge_key;

extern "C" {

LIRNDB_EXPORT int32_t lirndb_add_temporal_edge(DatabaseHandle* db, const char* ns,
                                               TemporalEdgeArgs edge) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    auto e = read_edge_key(ns, edge.from_id, edge.edge_type, edge.to_id);
    auto p = lirndb_storage::ffi::read_properties(edge.properties);
    // Both the edge key and the properties must have been read before anything is written.
    if (!e || !p) return -1;
    // An interval that ends before it begins is refused (0 is open).
    if (edge.valid_until != 0 && edge.valid_until < edge.valid_from) return -1;
    // A refused key collision and a storage failure both reach the host as -1.
    return lirndb_storage::ffi::temporal_add(*d, e->ns, e->from, e->edge_type, e->to,
                                             edge.valid_from, edge.valid_until, *p)
                   .ok()
               ? 0
               : -1;
  });
}

// Answers 0 when at least one open version was closed, 1 when the edge had none, and -1 on a
// rejected argument or a storage failure. Calling it again after a success therefore normally
// gives 1.
LIRNDB_EXPORT int32_t lirndb_end_temporal_edge(DatabaseHandle* db, const char* ns,
                                               const char* from_id, const char* edge_type,
                                               const char* to_id) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    auto e = read_edge_key(ns, from_id, edge_type, to_id);
    if (!e) return -1;
    auto ended = lirndb_storage::ffi::temporal_end(*d, e->ns, e->from, e->edge_type, e->to);
    if (!ended.ok()) return -1;
    return *ended ? 0 : 1;
  });
}

LIRNDB_EXPORT char* lirndb_query_temporal_graph(DatabaseHandle* db, const char* ns,
                                                const char* node, uint8_t mode, uint64_t t,
                                                uint64_t start, uint64_t end, const char* edge_type,
                                                size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || out_len == nullptr) return nullptr;
    auto n = read_text(ns), id = read_text(node);
    if (!n || !id) return nullptr;
    std::optional<std::string_view> filter;
    // A null edge_type means no filter. One that is given but cannot be read fails the call,
    // because dropping it would widen the answer to every type.
    if (edge_type != nullptr) {
      filter = read_text(edge_type);
      if (!filter) return nullptr;
    }
    auto r = lirndb_storage::ffi::temporal_query(*d, *n, *id, mode, t, start, end, filter);
    // No match is still a success: an unknown node or mode yields the text "[]", and null is kept
    // for failures. The mode is passed on unchecked, since temporal_query selects nothing for one
    // it does not know.
    return r.ok() ? lirndb_storage::ffi::return_text(*r, out_len) : nullptr;
  });
}

}  // extern "C"

// lirndb_ exports of the property graph: node and edge writes and
// deletions, neighbours, traversal and shortest path.
#include <optional>
#include <string_view>

#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/graph.h"
#include "lirndb.h"

using lirndb_storage::ffi::read_edge_key;
using lirndb_storage::ffi::read_properties;

namespace {

// Folds every engine error into -1, so the host cannot tell a key refused for holding another
// record from a failed commit.
int32_t status_of(const lirndb_core::Status& s) {
  return s.ok() ? 0 : -1;
}

// On an error `out_len` is left unwritten here, so a host may read the length only after a
// non-null result. Callers test `out_len` for null first.
char* text_of(const lirndb_core::Result<std::string>& r, size_t* out_len) {
  return r.ok() ? return_text(*r, out_len) : nullptr;
}

}  // namespace

extern "C" {

LIRNDB_EXPORT int32_t lirndb_graph_add_node(DatabaseHandle* db, const char* ns, const char* id,
                                            const char* node_type, const char* properties) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    // `properties` is left out of this test because NULL is a legal value there: read_properties
    // turns it into "{}".
    if (d == nullptr || ns == nullptr || id == nullptr || node_type == nullptr) return -1;
    auto n = read_text(ns), i = read_text(id), t = read_text(node_type);
    auto p = read_properties(properties);
    if (!n || !i || !t || !p) return -1;
    return status_of(lirndb_storage::ffi::graph_add_node(*d, *n, *i, *t, *p));
  });
}

LIRNDB_EXPORT int32_t lirndb_graph_add_edge(DatabaseHandle* db, const char* ns, const char* from_id,
                                            const char* edge_type, const char* to_id,
                                            const char* properties) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    auto e = read_edge_key(ns, from_id, edge_type, to_id);
    auto p = read_properties(properties);
    // A NULL among the four edge texts needs no test of its own, since read_edge_key already
    // answers nullopt for it.
    if (!e || !p) return -1;
    return status_of(
        lirndb_storage::ffi::graph_add_edge(*d, e->ns, e->from, e->edge_type, e->to, *p));
  });
}

LIRNDB_EXPORT int32_t lirndb_graph_delete_edge(DatabaseHandle* db, const char* ns,
                                               const char* from_id, const char* edge_type,
                                               const char* to_id) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    auto e = read_edge_key(ns, from_id, edge_type, to_id);
    if (!e) return -1;
    // Deleting an edge that is not stored also gives 0, so 0 does not prove that a record was
    // removed.
    return status_of(
        lirndb_storage::ffi::graph_delete_edge(*d, e->ns, e->from, e->edge_type, e->to));
  });
}

LIRNDB_EXPORT int32_t lirndb_graph_delete_node(DatabaseHandle* db, const char* ns, const char* id) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    auto n = read_text(ns), i = read_text(id);
    if (!n || !i) return -1;
    // Edges and temporal versions leaving the node go in the same transaction, so -1 means none of
    // it was deleted.
    return status_of(lirndb_storage::ffi::graph_delete_node(*d, *n, *i));
  });
}

LIRNDB_EXPORT char* lirndb_graph_get_neighbors(DatabaseHandle* db, const char* ns, const char* id,
                                               uint8_t direction, const char* edge_type,
                                               size_t* out_len) {
  // The return type is spelled out because the body returns both nullptr and char*, from which a
  // lambda cannot deduce one type.
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || out_len == nullptr) return nullptr;
    auto n = read_text(ns), i = read_text(id);
    if (!n || !i) return nullptr;
    // A filter that is not UTF-8 is no filter.
    const std::optional<std::string_view> filter = read_text(edge_type);
    // A NULL `edge_type` arrives as no filter too. A direction above 2 is no failure: 3 gives the
    // text {"neighbors":[]}, not NULL.
    return text_of(lirndb_storage::ffi::graph_neighbors(*d, *n, *i, direction, filter), out_len);
  });
}

LIRNDB_EXPORT char* lirndb_graph_traverse(DatabaseHandle* db, const char* ns, const char* start,
                                          uint64_t max_depth, uint8_t order, size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || out_len == nullptr) return nullptr;
    auto n = read_text(ns), s = read_text(start);
    if (!n || !s) return nullptr;
    // Any nonzero `order` walks depth-first, 0 breadth-first. With `max_depth` 0 the answer still
    // holds the start's own record and the edges leaving it.
    return text_of(lirndb_storage::ffi::graph_traverse(*d, *n, *s, max_depth, order != 0), out_len);
  });
}

LIRNDB_EXPORT char* lirndb_graph_find_path(DatabaseHandle* db, const char* ns, const char* from_id,
                                           const char* to_id, uint64_t max_depth, size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || out_len == nullptr) return nullptr;
    auto n = read_text(ns), f = read_text(from_id), t = read_text(to_id);
    if (!n || !f || !t) return nullptr;
    auto path = lirndb_storage::ffi::graph_find_path(*d, *n, *f, *t, max_depth);
    // NULL stands both for a failed search and for no path within `max_depth`. When `from_id`
    // equals `to_id` the search succeeds even at depth 0, with that one id as the path and no
    // edges.
    if (!path.ok() || !path->has_value()) return nullptr;
    return return_text(**path, out_len);
  });
}

}  // extern "C"

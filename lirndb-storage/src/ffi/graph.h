// The property graph of the C interface: node and edge records under
// "_graph/{ns}/", their writes and deletions, and the three readers
// (neighbours, traversal, shortest path) that answer in JSON texts. Each
// call is one implicit transaction; nothing is kept between calls.
//
// Records are kept apart by their own fields, not by key prefixes alone: a
// record found under the edges of id x counts only when it starts at x and
// its key is exactly the one its fields give, so the edges of "a/b" are
// never taken for edges of "a". Writes and deletions hold to the same rule
// at a single key: ids with '/' can give two records one key, and a call
// touches it only when it is free or holds the record asked for.
//
// Answers paste the stored record texts unchanged; ids written into the
// answers are JSON-escaped, as in the records. A reader whose scan or read
// fails (for one, when memory runs out) fails as a whole: an answer built
// without it would show records missing that are there.
//
// Thread-safety: any number of threads may call at once (each call has its
// own transaction and working sets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"

namespace lirndb_storage::ffi {

// The properties argument of the add calls (graph and temporal): NULL is
// "{}"; other text must be UTF-8 and pass is_valid_properties. nullopt when
// refused.
std::optional<std::string_view> read_properties(const char* properties);

// The four texts that name an edge in the edge calls (graph and temporal):
// namespace, from id, edge type, to id. nullopt when any is NULL or not
// UTF-8 (read_text).
struct EdgeKey {
  std::string_view ns, from, edge_type, to;
};
std::optional<EdgeKey> read_edge_key(const char* ns, const char* from, const char* edge_type,
                                     const char* to);

// Writes (overwrites) a node or an edge record; edges do not need their
// nodes. A key holding any other record (of another kind, or of other ids)
// is refused and kept. A failed write aborts; the commit's outcome is
// returned.
lirndb_core::Status graph_add_node(Database& db, std::string_view ns, std::string_view id,
                                   std::string_view node_type, std::string_view properties);
lirndb_core::Status graph_add_edge(Database& db, std::string_view ns, std::string_view from,
                                   std::string_view edge_type, std::string_view to,
                                   std::string_view properties);

// Deletes the edge record of exactly (from, edge_type, to); a free key, or
// one holding another record, is left as it is (and the call succeeds).
lirndb_core::Status graph_delete_edge(Database& db, std::string_view ns, std::string_view from,
                                      std::string_view edge_type, std::string_view to);

// Deletes the node record, every edge leaving the node and every temporal
// version leaving it: only records of those kinds whose ids are the node's,
// at the keys their fields give. Edges that end at the node stay. A failed
// scan or deletion aborts the whole call, so nothing is left half deleted.
lirndb_core::Status graph_delete_node(Database& db, std::string_view ns, std::string_view id);

// {"neighbors":[…]}: direction 0 the edges leaving `id`, 1 the edges ending
// at it, 2 both (leaving ones first); any other direction an empty list.
// `edge_type` keeps only edges of that type. Incoming edges are found by
// reading every edge of the namespace: the cost grows with the namespace,
// not with the node's degree.
lirndb_core::Result<std::string> graph_neighbors(Database& db, std::string_view ns,
                                                 std::string_view id, uint8_t direction,
                                                 std::optional<std::string_view> edge_type);

// {"nodes":[…],"edges":[…]}: the nodes reachable from `start` over at most
// `max_depth` edges, breadth-first or depth-first, each node's record in
// the order first reached (a node without a record adds none), and every
// edge leaving a reached node. A failed commit fails the call.
lirndb_core::Result<std::string> graph_traverse(Database& db, std::string_view ns,
                                                std::string_view start, uint64_t max_depth,
                                                bool depth_first);

// {"path":[ids…],"edges":[…]}: a path from `from` to `to` with the fewest
// edges, at most `max_depth`; nullopt when there is none.
lirndb_core::Result<std::optional<std::string>> graph_find_path(Database& db, std::string_view ns,
                                                                std::string_view from,
                                                                std::string_view to,
                                                                uint64_t max_depth);

}  // namespace lirndb_storage::ffi

#include "lirndb-storage/src/ffi/graph.h"

#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lirndb-core/utf8.h"
#include "lirndb-storage/src/ffi/export_frame.h"
#include "lirndb-storage/src/ffi/graph_records.h"
#include "lirndb-storage/src/ffi/json_text.h"
#include "lirndb-storage/src/ffi/keyspace.h"
#include "lirndb-storage/src/ffi/temporal.h"

namespace lirndb_storage::ffi {

namespace {

using lirndb_core::Result;
using lirndb_core::Status;

// An edge found under `prefix`, the edges leaving the node whose escaped id
// is `from`: kept only when its record starts at that node and its key is
// exactly the one the record's fields give.
struct OwnEdge {
  std::string_view record;
  EdgeView view;
  std::string to;  // raw target id, for the keys of the next step
};

std::optional<OwnEdge> own_edge(const KvPair& kv, std::string_view prefix, std::string_view from) {
  if (!lirndb_core::is_valid_utf8(kv.second)) return std::nullopt;
  auto v = read_edge(kv.second);
  if (!v || v->from != from) return std::nullopt;
  auto rem = keyspace::remainder(kv.first, prefix);
  auto type = field_text(v->edge_type);
  auto to = field_text(v->to);
  if (!rem || !type || !to || !keyspace::is_edge_remainder(*rem, *type, *to)) return std::nullopt;
  return OwnEdge{kv.second, *v, std::move(*to)};
}

// A JSON list being built: items joined by single commas.
class List {
 public:
  std::string& next() {
    if (any_) text_ += ',';
    any_ = true;
    return text_;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool any_ = false;
};

void append_neighbor(List& list, std::string_view node_id_escaped, std::string_view direction,
                     std::string_view record, const EdgeView& view) {
  std::string& out = list.next();
  out += R"({"node_id":")";
  out += node_id_escaped;
  out += R"(","direction":")";
  out += direction;
  out += R"(","edge":)";
  append_answer_record(out, record, view.properties);
  out += '}';
}

void append_edge(List& list, const OwnEdge& e) {
  append_answer_record(list.next(), e.record, e.view.properties);
}

}  // namespace

std::optional<std::string_view> read_properties(const char* properties) {
  if (properties == nullptr) return kNoProperties;
  std::optional<std::string_view> p = read_text(properties);
  if (!p || !is_valid_properties(*p)) return std::nullopt;
  return p;
}

std::optional<EdgeKey> read_edge_key(const char* ns, const char* from, const char* edge_type,
                                     const char* to) {
  auto n = read_text(ns), f = read_text(from), t = read_text(edge_type), o = read_text(to);
  if (!n || !f || !t || !o) return std::nullopt;
  return EdgeKey{*n, *f, *t, *o};
}

Status graph_add_node(Database& db, std::string_view ns, std::string_view id,
                      std::string_view node_type, std::string_view properties) {
  return run_write(db, [&](ImplicitTxn& txn) {
    return put_record(txn, keyspace::graph_node_key(ns, id), node_record(id, node_type, properties),
                      [&](std::string_view held) { return is_node_record(held, id); });
  });
}

Status graph_add_edge(Database& db, std::string_view ns, std::string_view from,
                      std::string_view edge_type, std::string_view to,
                      std::string_view properties) {
  return run_write(db, [&](ImplicitTxn& txn) {
    return put_record(txn, keyspace::graph_edge_key(ns, from, edge_type, to),
                      edge_record(from, edge_type, to, properties), [&](std::string_view held) {
                        return is_edge_record(held, from, edge_type, to);
                      });
  });
}

Status graph_delete_edge(Database& db, std::string_view ns, std::string_view from,
                         std::string_view edge_type, std::string_view to) {
  return run_write(db, [&](ImplicitTxn& txn) {
    return erase_record(
        txn, keyspace::graph_edge_key(ns, from, edge_type, to),
        [&](std::string_view held) { return is_edge_record(held, from, edge_type, to); });
  });
}

Status graph_delete_node(Database& db, std::string_view ns, std::string_view id) {
  return run_write(db, [&](ImplicitTxn& txn) -> Status {
    LIRNDB_RETURN_IF_ERROR(
        erase_record(txn, keyspace::graph_node_key(ns, id),
                     [&](std::string_view held) { return is_node_record(held, id); }));
    const std::string prefix = keyspace::graph_edges_from_prefix(ns, id);
    const std::string from = json_escape(id);
    LIRNDB_ASSIGN_OR_RETURN(KvPairs edges, txn.scan(prefix));
    for (const KvPair& kv : edges) {
      if (own_edge(kv, prefix, from)) LIRNDB_RETURN_IF_ERROR(txn.erase(kv.first));
    }
    return temporal_delete_from(txn, ns, id);
  });
}

Result<std::string> graph_neighbors(Database& db, std::string_view ns, std::string_view id,
                                    uint8_t direction, std::optional<std::string_view> edge_type) {
  return run_read(db, [&](ImplicitTxn& txn) -> Result<std::string> {
    const std::string id_escaped = json_escape(id);
    const std::optional<std::string> type_escaped =
        edge_type ? std::optional<std::string>(json_escape(*edge_type)) : std::nullopt;
    auto type_passes = [&](const EdgeView& v) {
      return !type_escaped || v.edge_type == *type_escaped;
    };
    List list;
    if (direction == 0 || direction == 2) {
      const std::string prefix = keyspace::graph_edges_from_prefix(ns, id);
      // A scan that fails (say, memory ran out) fails the call: an empty
      // list would read as a node without edges.
      LIRNDB_ASSIGN_OR_RETURN(KvPairs edges, txn.scan(prefix));
      for (const KvPair& kv : edges) {
        auto e = own_edge(kv, prefix, id_escaped);
        if (e && type_passes(e->view)) {
          append_neighbor(list, e->view.to, "outgoing", e->record, e->view);
        }
      }
    }
    if (direction == 1 || direction == 2) {
      const std::string prefix = keyspace::graph_edges_prefix(ns);
      LIRNDB_ASSIGN_OR_RETURN(KvPairs edges, txn.scan(prefix));
      const std::string key_end = keyspace::join("/", id);
      for (const KvPair& kv : edges) {
        // An edge's key ends in "/{to}": most edges of the namespace end
        // elsewhere and are passed over without reading their record.
        if (!std::string_view(kv.first).ends_with(key_end)) continue;
        auto v = read_edge(kv.second);
        if (!v || v->to != id_escaped || !type_passes(*v)) continue;
        if (!lirndb_core::is_valid_utf8(kv.second)) continue;
        auto rem = keyspace::remainder(kv.first, prefix);
        auto from = field_text(v->from);
        auto type = field_text(v->edge_type);
        if (!rem || !from || !type || !keyspace::is_edge_remainder(*rem, *from, *type, id)) {
          continue;
        }
        append_neighbor(list, v->from, "incoming", kv.second, *v);
      }
    }
    return keyspace::join(R"({"neighbors":[)", list.text(), "]}");
  });
}

Result<std::string> graph_traverse(Database& db, std::string_view ns, std::string_view start,
                                   uint64_t max_depth, bool depth_first) {
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  // The smallest depth each node was expanded at. A node reached again at a
  // smaller depth is expanded again, so a depth-first walk that first came
  // to it over a longer route still reaches everything within max_depth
  // beyond it; its record and edges are listed once, on the first visit.
  std::unordered_map<std::string, uint64_t> expanded;
  std::deque<std::pair<std::string, uint64_t>> frontier;
  frontier.emplace_back(std::string(start), 0);
  List nodes, edges;
  while (!frontier.empty()) {
    std::pair<std::string, uint64_t> item;
    if (depth_first) {
      item = std::move(frontier.back());
      frontier.pop_back();
    } else {
      item = std::move(frontier.front());
      frontier.pop_front();
    }
    const auto& [id, depth] = item;
    if (depth > max_depth) continue;
    auto [at, first] = expanded.try_emplace(id, depth);
    if (!first) {
      if (at->second <= depth) continue;
      at->second = depth;
    }
    // A read that fails (say, memory ran out) fails the walk: going on
    // without it would answer as if the node had no record or no edges.
    if (first) {
      // A missing node record, or one that is not a node's, adds nothing.
      LIRNDB_ASSIGN_OR_RETURN(std::optional<std::string> node,
                              txn.get(keyspace::graph_node_key(ns, id)));
      if (node && lirndb_core::is_valid_utf8(*node)) {
        if (auto n = read_node(*node, id)) append_answer_record(nodes.next(), *node, n->properties);
      }
    }
    const std::string prefix = keyspace::graph_edges_from_prefix(ns, id);
    const std::string from = json_escape(id);
    LIRNDB_ASSIGN_OR_RETURN(KvPairs out, txn.scan(prefix));
    for (const KvPair& kv : out) {
      auto e = own_edge(kv, prefix, from);
      if (!e) continue;
      if (first) append_edge(edges, *e);
      if (depth == max_depth) continue;
      auto seen = expanded.find(e->to);
      if (seen == expanded.end() || seen->second > depth + 1) {
        frontier.emplace_back(std::move(e->to), depth + 1);
      }
    }
  }
  LIRNDB_RETURN_IF_ERROR(txn.commit());
  return keyspace::join(R"({"nodes":[)", nodes.text(), R"(],"edges":[)", edges.text(), "]}");
}

Result<std::optional<std::string>> graph_find_path(Database& db, std::string_view ns,
                                                   std::string_view from, std::string_view to,
                                                   uint64_t max_depth) {
  return run_read(db, [&](ImplicitTxn& txn) -> Result<std::optional<std::string>> {
    // Each discovered node's parent and the edge record that led to it;
    // `from` has none.
    struct Step {
      std::string parent;
      std::string record;  // as the answer shows it
    };
    std::unordered_map<std::string, Step> parent;
    parent.emplace(std::string(from), Step{});
    std::deque<std::pair<std::string, uint64_t>> queue;
    queue.emplace_back(std::string(from), 0);
    bool found = false;
    while (!queue.empty()) {
      auto [id, depth] = std::move(queue.front());
      queue.pop_front();
      // The target test comes before the depth test: a node at depth
      // max_depth may still be the target.
      if (id == to) {
        found = true;
        break;
      }
      if (depth >= max_depth) continue;
      const std::string prefix = keyspace::graph_edges_from_prefix(ns, id);
      const std::string id_escaped = json_escape(id);
      // A scan that fails fails the search: going on without this node's
      // edges could answer a longer path, or none.
      LIRNDB_ASSIGN_OR_RETURN(KvPairs out, txn.scan(prefix));
      for (const KvPair& kv : out) {
        auto e = own_edge(kv, prefix, id_escaped);
        if (!e || parent.count(e->to) != 0) continue;
        Step step{id, {}};
        append_answer_record(step.record, e->record, e->view.properties);
        parent.emplace(e->to, std::move(step));
        queue.emplace_back(std::move(e->to), depth + 1);
      }
    }
    if (!found) return std::optional<std::string>();
    // Back from `to` until `from` itself (an empty id is a node like any
    // other, so the walk stops on reaching `from`, not on an empty text).
    std::vector<std::string_view> ids, records;
    std::string_view cur = to;
    while (true) {
      ids.push_back(cur);
      if (cur == from) break;
      const Step& s = parent.at(std::string(cur));
      records.push_back(s.record);
      cur = s.parent;
    }
    List path, edges;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      std::string& out = path.next();
      out += '"';
      append_json_escaped(out, *it);
      out += '"';
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it) edges.next() += *it;
    return std::optional<std::string>(
        keyspace::join(R"({"path":[)", path.text(), R"(],"edges":[)", edges.text(), "]}"));
  });
}

}  // namespace lirndb_storage::ffi

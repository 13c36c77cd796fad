// The one place that knows the reserved key prefixes of the key space and
// how a scanned key's remainder is checked. Every feature of the C
// interface builds its keys here, and keeps a scanned key only when the
// remainder after its prefix has the shape the feature wrote (a prefix scan
// for "…/a/" also returns the keys of "…/a/b/").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lirndb_storage::ffi::keyspace {

inline constexpr std::string_view kConfig = "_config/";
inline constexpr std::string_view kNamespaces = "_namespaces/";
inline constexpr std::string_view kGraph = "_graph/";
inline constexpr std::string_view kCache = "_cache/";
inline constexpr std::string_view kTraces = "_traces/";

// What follows `prefix` in `key`, or nullopt when the key does not begin
// with it.
inline std::optional<std::string_view> remainder(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size() || key.substr(0, prefix.size()) != prefix) return std::nullopt;
  return key.substr(prefix.size());
}

// `parts` joined, in order, with nothing between them (callers pass the
// slashes they need), so a key reads as the text it is.
template <class... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ...));
  (out.append(std::string_view(parts)), ...);
  return out;
}

// True when `s` is exactly `digits` lowercase hex digits: the shape of every
// number a key holds as text (ids, start times, hashes).
inline bool is_lower_hex(std::string_view s, size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// `v` as exactly 16 lowercase hex digits, zero-padded on the left.
inline void append_hex16(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}
inline bool is_hex16(std::string_view s) {
  return is_lower_hex(s, 16);
}

// ---- Vector collections ---------------------------------------------------
// Under a namespace name and a slash: "_collections/" + name holds the
// configuration record; "collections/" + name + "/vectors_bin/" and
// "/meta/" hold one record per document, keyed by the document's 128-bit id
// as 32 lowercase hex digits; "/vectors/" holds the host's keyword documents.
// Collection names never hold '/', so each collection's prefixes are its own;
// namespaces may, so every scanned remainder is still checked.

inline constexpr size_t kDocIdHexDigits = 32;

inline std::string collection_config_key(std::string_view ns, std::string_view name) {
  return join(ns, "/_collections/", name);
}
inline std::string collection_list_prefix(std::string_view ns) {
  return join(ns, "/_collections/");
}
inline std::string collection_vectors_bin_prefix(std::string_view ns, std::string_view name) {
  return join(ns, "/collections/", name, "/vectors_bin/");
}
inline std::string collection_meta_prefix(std::string_view ns, std::string_view name) {
  return join(ns, "/collections/", name, "/meta/");
}
inline std::string collection_keyword_prefix(std::string_view ns, std::string_view name) {
  return join(ns, "/collections/", name, "/vectors/");
}

// True when `rest` is a document-id remainder: exactly 32 lowercase hex digits.
inline bool is_doc_id_remainder(std::string_view rest) {
  return is_lower_hex(rest, kDocIdHexDigits);
}

// True when `rest` is a collection-name remainder of a configuration key.
inline bool is_collection_name_remainder(std::string_view rest) {
  return rest.find('/') == std::string_view::npos;
}
// ---- Settings (tables and settings) ----
// The database-wide compression setting: the decimal text of a u8.
inline constexpr std::string_view kCompressionKey = "_config/compression";

// ---- Graph: nodes, edges and temporal edges of one namespace -------------
// Ids, types and namespaces are inserted as given, so the prefix of one id
// also covers the keys of a longer id that begins with it and a slash
// ("…/edges/a/" holds the edges of "a/b"). Readers keep a scanned key only
// when its remainder is exactly what the record's own fields give. One key
// can also be two records' key (node "x" of namespace "a/nodes" and node
// "nodes/x" of "a"; edge ("a/b", "t", "z") and ("a", "b/t", "z")), so the
// writes and deletions touch a key only when it is free or holds the record
// of the kind and ids asked for: each record holds its ids, and equal ids at
// one key mean one namespace too.

inline std::string graph_node_key(std::string_view ns, std::string_view id) {
  return join(kGraph, ns, "/nodes/", id);
}
inline std::string graph_edge_key(std::string_view ns, std::string_view from, std::string_view type,
                                  std::string_view to) {
  return join(kGraph, ns, "/edges/", from, "/", type, "/", to);
}
// Every edge of the namespace; the remainder is "{from}/{type}/{to}".
inline std::string graph_edges_prefix(std::string_view ns) {
  return join(kGraph, ns, "/edges/");
}
// The edges leaving `from`; the remainder is "{type}/{to}".
inline std::string graph_edges_from_prefix(std::string_view ns, std::string_view from) {
  return join(kGraph, ns, "/edges/", from, "/");
}
inline bool is_edge_remainder(std::string_view rem, std::string_view type, std::string_view to) {
  return rem.size() == type.size() + 1 + to.size() && rem.substr(0, type.size()) == type &&
         rem[type.size()] == '/' && rem.substr(type.size() + 1) == to;
}
inline bool is_edge_remainder(std::string_view rem, std::string_view from, std::string_view type,
                              std::string_view to) {
  return rem.size() > from.size() && rem.substr(0, from.size()) == from &&
         rem[from.size()] == '/' && is_edge_remainder(rem.substr(from.size() + 1), type, to);
}

// A temporal edge version: the edge's prefix, then valid_from as exactly 16
// lowercase hex digits, so the versions of one edge sort by start time.
inline constexpr size_t kTemporalStartDigits = 16;
inline std::string temporal_edge_prefix(std::string_view ns, std::string_view from,
                                        std::string_view type, std::string_view to) {
  return join(kGraph, ns, "/temporal/", from, "/", type, "/", to, "/");
}
inline std::string temporal_key(std::string_view ns, std::string_view from, std::string_view type,
                                std::string_view to, uint64_t valid_from) {
  std::string key = temporal_edge_prefix(ns, from, type, to);
  append_hex16(key, valid_from);
  return key;
}
// Every version of every temporal edge leaving `from`; the remainder is
// "{type}/{to}/" and the 16 digits.
inline std::string temporal_from_prefix(std::string_view ns, std::string_view from) {
  return join(kGraph, ns, "/temporal/", from, "/");
}
inline bool is_temporal_start(std::string_view rem) {
  return is_lower_hex(rem, kTemporalStartDigits);
}
inline bool is_temporal_remainder(std::string_view rem, std::string_view type,
                                  std::string_view to) {
  if (rem.size() < kTemporalStartDigits + 1) return false;
  const size_t cut = rem.size() - kTemporalStartDigits;
  return rem[cut - 1] == '/' && is_edge_remainder(rem.substr(0, cut - 1), type, to) &&
         is_temporal_start(rem.substr(cut));
}

// ---- Namespaces, semantic cache, trace spans -------------------------------

// Names a namespace may not take: each is the first segment of a reserved
// prefix, so deleting it as a namespace would wipe that feature's records
// for every namespace.
inline constexpr std::string_view kReservedNamespaceNames[] = {"_graph", "_cache", "_traces",
                                                               "_config", "_namespaces"};

// A name a namespace can be registered and deleted under: not empty, no
// '/', not reserved. Its keys are then exactly those under "{name}/".
inline bool is_namespace_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  for (std::string_view r : kReservedNamespaceNames) {
    if (name == r) return false;
  }
  return true;
}
// True when the keys "{ns}/…" of a collection namespace would lie under a
// reserved prefix: `ns` is a reserved name, or begins with one and a slash
// ("_graph/g/nodes/x" would put documents among the nodes of "g"). Such a
// namespace's collection records could share keys with another feature's.
inline bool is_reserved_namespace_text(std::string_view ns) {
  const std::string_view first = ns.substr(0, ns.find('/'));
  for (std::string_view r : kReservedNamespaceNames) {
    if (first == r) return true;
  }
  return false;
}
inline std::string namespace_key(std::string_view name) {
  return join(kNamespaces, name);
}
inline std::string namespace_records_prefix(std::string_view name) {
  return join(name, "/");
}

// Cache entries: "_cache/{cache}/{key hash as 16 hex digits}". The prefix
// of cache "a" also covers the entries of cache "a/b"; an entry of "a" is a
// key whose remainder is the 16 digits alone.
inline std::string cache_prefix(std::string_view cache) {
  return join(kCache, cache, "/");
}
inline std::string cache_key(std::string_view cache, uint64_t key_hash) {
  std::string key = cache_prefix(cache);
  append_hex16(key, key_hash);
  return key;
}

// Traces: the trace record at "_traces/{trace id}", its spans under it.
inline std::string trace_key(std::string_view trace_id) {
  return join(kTraces, trace_id);
}
inline std::string span_key(std::string_view trace_id, std::string_view span_id) {
  return join(kTraces, trace_id, "/spans/", span_id);
}

}  // namespace lirndb_storage::ffi::keyspace

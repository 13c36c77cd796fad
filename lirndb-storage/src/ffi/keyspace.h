// The one place that knows the reserved key prefixes of the key space and
// how a scanned key's remainder is checked. Every feature of the C
// interface builds its keys here, and keeps a scanned key only when the
// remainder after its prefix has the shape the feature wrote (a prefix scan
// for "…/a/" also returns the keys of "…/a/b/").
#pragma once

#include <cstddef>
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
  if (rest.size() != kDocIdHexDigits) return false;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// True when `rest` is a collection-name remainder of a configuration key.
inline bool is_collection_name_remainder(std::string_view rest) {
  return rest.find('/') == std::string_view::npos;
}

}  // namespace lirndb_storage::ffi::keyspace

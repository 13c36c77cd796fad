// The one place that knows the reserved key prefixes of the key space and
// how a scanned key's remainder is checked. Every feature of the C
// interface builds its keys here, and keeps a scanned key only when the
// remainder after its prefix has the shape the feature wrote (a prefix scan
// for "…/a/" also returns the keys of "…/a/b/").
#pragma once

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

}  // namespace lirndb_storage::ffi::keyspace

/*
 * Builds arena keys and lookup probes, hashing the bytes with FNV-1a on construction so that a
 * handle and a probe made from the same bytes carry equal hashes.
 */
#include "lirndb-storage/src/arena_key.h"

#include <cstring>

#include "lirndb-core/hash.h"

namespace lirndb_storage {

ArenaKeyHandle::ArenaKeyHandle(std::string_view key) : hash_(lirndb_core::fnv1a_64(key)) {
  if (key.size() <= kInlineBytes) {
    Inline in;
    in.len = static_cast<uint8_t>(key.size());
    // An empty view may carry a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!key.empty()) std::memcpy(in.data.data(), key.data(), key.size());
    bytes_ = in;
  } else {
    bytes_ = std::vector<uint8_t>(key.begin(), key.end());
  }
}

ArenaKeyProbe::ArenaKeyProbe(std::string_view key) : bytes(key), hash(lirndb_core::fnv1a_64(key)) {}

ArenaKeyHandle ArenaKeyHandle::with_hash_for_testing(std::string_view key, uint64_t hash) {
  ArenaKeyHandle h(key);
  h.hash_ = hash;
  return h;
}

std::string_view ArenaKeyHandle::bytes() const {
  if (const Inline* in = std::get_if<Inline>(&bytes_)) return {in->data.data(), in->len};
  const auto& v = std::get<std::vector<uint8_t>>(bytes_);
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace lirndb_storage

// How a memtable stores and finds its keys: the two key policies the one
// memtable template is built over.
//
// A policy gives:
//   Key, Hash, Eq                the stored key, the chain map's hasher and
//                                equality (both transparent)
//   Prepared prepare(bytes)      what a write computes once from the bytes
//   Key make(prepared)           a stored key (one per copy kept)
//   write_lookup(prepared)       the chain map lookup of that write
//   lookup(bytes)                the lookup of a read, commit or abort
//   stored_lookup(key)           the lookup of a key the memtable holds
//   bytes(key)                   the key's bytes
//   order_start(bytes)           where a visit of the ordered key set starts
//   for_each_unique(keys, fn)    fn(lookup) once per distinct key
//
// Thread-safety: policies keep no state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "lirndb-storage/src/arena_key.h"
#include "lirndb-storage/src/compact_key.h"

namespace lirndb_storage {

namespace detail {

struct StringKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const { return absl::Hash<std::string_view>{}(k); }
};
struct StringKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace detail

// Keys as byte strings (CompactKey: short keys inline in the chain map's
// slot), looked up by their bytes.
struct PlainKeyPolicy {
  using Key = CompactKey;
  using Hash = detail::StringKeyHash;
  using Eq = detail::StringKeyEq;
  using Prepared = std::string_view;

  static std::string_view prepare(std::string_view key) { return key; }
  static CompactKey make(std::string_view key) { return CompactKey(key); }
  static std::string_view write_lookup(std::string_view key) { return key; }
  static std::string_view lookup(std::string_view key) { return key; }
  static std::string_view stored_lookup(const CompactKey& key) { return key.view(); }
  static std::string_view bytes(const CompactKey& key) { return key.view(); }
  static std::string_view order_start(std::string_view start) { return start; }

  // Sorts and dedupes `keys` in place.
  template <class F>
  static void for_each_unique(std::vector<CompactKey>& keys, F&& fn) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const CompactKey& k : keys) fn(k.view());
  }
};

// Keys as ArenaKeyHandle: hashed once per write, looked up by an
// ArenaKeyProbe (the bytes and their hash, nothing copied).
struct ArenaKeyPolicy {
  using Key = ArenaKeyHandle;
  using Hash = ArenaKeyHandleHash;
  using Eq = ArenaKeyHandleEq;
  using Prepared = ArenaKeyHandle;

  static ArenaKeyHandle prepare(std::string_view key) { return ArenaKeyHandle(key); }
  static ArenaKeyHandle make(const ArenaKeyHandle& h) { return h; }
  static const ArenaKeyHandle& write_lookup(const ArenaKeyHandle& h) { return h; }
  static ArenaKeyProbe lookup(std::string_view key) { return ArenaKeyProbe(key); }
  static const ArenaKeyHandle& stored_lookup(const ArenaKeyHandle& h) { return h; }
  static std::string_view bytes(const ArenaKeyHandle& h) { return h.bytes(); }
  static ArenaKeyHandle order_start(std::string_view start) { return ArenaKeyHandle(start); }

  template <class F>
  static void for_each_unique(std::vector<ArenaKeyHandle>& keys, F&& fn) {
    absl::flat_hash_set<ArenaKeyHandle, ArenaKeyHandleHash> seen;
    seen.reserve(keys.size());
    for (ArenaKeyHandle& h : keys) {
      if (!seen.insert(h).second) continue;
      fn(h);
    }
  }
};

}  // namespace lirndb_storage

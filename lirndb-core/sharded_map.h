// ShardedMap: a concurrent hash map made of a fixed number of shards, each an
// Abseil flat hash map behind its own reader-writer lock.
//
// Contract:
// - Every callback runs while its shard's lock is held: it must be short, must
//   not call back into the same map (a shared_mutex taken twice deadlocks) and
//   must not take locks that rank above the shard lock.
// - Pointers and references passed to callbacks are valid only during the call.
// - Whole-map walks (size, for_each_*, erase_if) lock one shard at a time and
//   are therefore not atomic snapshots of the map.
// - Lookups accept any type the hasher and key-equality accept (heterogeneous
//   lookup when both are transparent).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"

namespace lirndb_core {

template <class K, class V, class Hash = absl::Hash<K>, class Eq = std::equal_to<K>,
          size_t kShards = 64>
class ShardedMap {
  static_assert(kShards > 0 && (kShards & (kShards - 1)) == 0, "shard count is a power of two");

 public:
  using Map = absl::flat_hash_map<K, V, Hash, Eq>;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // fn(const V&) under the shard's read lock if key is present. Returns
  // whether it was.
  template <class Q, class F>
  bool with_read(const Q& key, F&& fn) const {
    // One hash picks the shard and probes its table.
    const size_t h = Hash{}(key);
    const Shard& s = shards_[shard_of_hash(h)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key, h);
    if (it == s.map.end()) return false;
    std::forward<F>(fn)(static_cast<const V&>(it->second));
    return true;
  }

  // fn(V&) under the shard's write lock if key is present.
  template <class Q, class F>
  bool with_write(const Q& key, F&& fn) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::forward<F>(fn)(it->second);
    return true;
  }

  // Finds key or inserts (make_key(), V{}), then returns fn(V&), all under
  // the shard's write lock. make_key is only called when inserting.
  template <class Q, class MakeKey, class F>
  decltype(auto) upsert(const Q& key, MakeKey&& make_key, F&& fn) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.try_emplace(std::forward<MakeKey>(make_key)()).first;
    return std::forward<F>(fn)(it->second);
  }

  // Inserts or replaces the value of key.
  void insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(std::move(key), std::move(value));
  }

  // Removes key and returns its value, or nothing when absent.
  template <class Q>
  std::optional<V> take(const Q& key) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  template <class Q>
  bool contains(const Q& key) const {
    return with_read(key, [](const V&) {});
  }

  // Number of entries, summed shard by shard under each read lock.
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // fn(const K&, const V&) for every entry, one shard's read lock at a time.
  template <class F>
  void for_each_read(F&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // fn(const K&, V&) for every entry, one shard's write lock at a time.
  template <class F>
  void for_each_write(F&& fn) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto& [k, v] : s.map) fn(k, v);
    }
  }

  // Removes every entry for which pred(const K&, const V&) holds; returns the
  // number removed. One shard's write lock at a time.
  template <class P>
  size_t erase_if(P&& pred) {
    size_t removed = 0;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      removed += absl::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    return removed;
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;
  };

  // The inner maps use the low hash bits; pick the shard from the high ones
  // so that one shard's keys still spread over its table.
  static size_t shard_of_hash(size_t h) { return (h >> 48) & (kShards - 1); }
  template <class Q>
  size_t shard_index(const Q& key) const {
    return shard_of_hash(Hash{}(key));
  }
  template <class Q>
  Shard& shard_for(const Q& key) {
    return shards_[shard_index(key)];
  }
  template <class Q>
  const Shard& shard_for(const Q& key) const {
    return shards_[shard_index(key)];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace lirndb_core

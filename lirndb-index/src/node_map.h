// NodeMap: the index's map from a caller's id to the dense number of the node
// that currently stands for it. One entry per distinct id.
//
// Sharded: each shard is a hash map behind its own reader-writer lock, held
// only for one look-up, one update or one shard's part of a batch (never
// while any other lock is taken or any callback runs), so id look-ups from
// many threads go to different shards.
// The hasher is keyed per process at random.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "lirndb-index/src/internal_id.h"

namespace lirndb_index {

class NodeMap {
 public:
  static constexpr size_t kShards = 64;

  NodeMap();

  // Maps id to dense. Returns the dense number the id stood for before, if any.
  std::optional<InternalId> insert_or_assign(VectorId id, InternalId dense);
  // Maps id to dense only when id is absent; true when it did. The test and
  // the insertion are one step under the shard's lock.
  bool try_insert(VectorId id, InternalId dense);
  // Undoes a mapping of id to dense whose insert failed: id stands for
  // `previous` again, or for nothing. Left alone when id no longer stands
  // for dense (a later insert took it); true when it was undone. Allocates
  // nothing.
  bool take_back(VectorId id, InternalId dense, std::optional<InternalId> previous) noexcept;
  // Maps ids[k] to first + k for every k, unless the id stands for a higher
  // dense number already; appends the numbers that lost (the lower of two)
  // to *lost. Concurrent calls leave each id at its highest number whatever
  // their order. The ids are grouped by shard and each shard's part is
  // inserted on the pool under one hold of its lock: a shard's table is
  // walked while it is in cache, where ids one by one take a miss on
  // another shard each.
  void assign_all_if_later(std::span<const VectorId> ids, InternalId first,
                           std::vector<InternalId>* lost);
  std::optional<InternalId> find(VectorId id) const;
  // find() without the shard lock: only while no update runs on the map.
  std::optional<InternalId> find_settled(VectorId id) const;
  // Room for n ids in all, spread over the shards, so that filling the map
  // does not rehash it on the way.
  void reserve(size_t n);
  bool contains(VectorId id) const { return find(id).has_value(); }
  // Distinct ids. Exact when no update runs concurrently.
  size_t size() const { return size_.load(std::memory_order_acquire); }

  // A copy of every (id, dense) pair, shard after shard (each shard is
  // read-locked while it is copied). Ids appear once.
  std::vector<std::pair<VectorId, InternalId>> snapshot() const;
  // The dense numbers of snapshot(), in the same order (4 bytes an entry
  // where a pair takes 32).
  std::vector<InternalId> dense_snapshot() const;

 private:
  // The id as four 4-byte words, low first: a map slot of (key, dense
  // number) then takes 20 bytes with no padding, where a 128-bit key
  // (16-byte aligned) pads it to 32.
  struct Key {
    uint32_t w[4];
    uint64_t low() const { return uint64_t{w[0]} | (uint64_t{w[1]} << 32); }
    uint64_t high() const { return uint64_t{w[2]} | (uint64_t{w[3]} << 32); }
    friend bool operator==(const Key&, const Key&) = default;
  };
  static Key key_of(VectorId id) {
    const uint64_t low = vector_id_low(id), high = vector_id_high(id);
    return {{static_cast<uint32_t>(low), static_cast<uint32_t>(low >> 32),
             static_cast<uint32_t>(high), static_cast<uint32_t>(high >> 32)}};
  }
  struct Hasher {
    uint64_t k0, k1;
    size_t operator()(const Key& key) const;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    absl::flat_hash_map<Key, InternalId, Hasher> map;
    explicit Shard(Hasher h) : map(0, h) {}
  };
  std::optional<InternalId> assign(VectorId id, InternalId dense);
  size_t shard_of(const Key& key) const {
    return static_cast<size_t>(hasher_(key) >> 58) % kShards;
  }

  Hasher hasher_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<size_t> size_{0};
};

}  // namespace lirndb_index

/*
 * Looks up, updates and copies an id-to-number map split over 64 hash tables. A call for one id
 * turns it into a four-word key, takes the shard from the top six bits of the keyed hash and works
 * on that shard alone. Updates hold the shard's lock exclusively, make room before they insert,
 * and change the shared size_ counter only when a key appears or goes. The two snapshots lock the
 * shards one after another, so their result can mix moments when updates run meanwhile.
 */
#include "lirndb-index/src/node_map.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "lirndb-core/table_room.h"

namespace lirndb_index {

namespace {

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t random_key() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

}  // namespace

size_t NodeMap::Hasher::operator()(const Key& key) const {
  // The outer round spreads the input into the top bits, which shard_of() reads. Keys in one shard
  // therefore agree in those six bits, and the shard's own table must tell them apart by the other
  // 58.
  return static_cast<size_t>(mix64(mix64(key.low() ^ k0) ^ (key.high() + k1)));
}

NodeMap::NodeMap() : hasher_{random_key(), random_key()} {
  static_assert(sizeof(std::pair<const Key, InternalId>) == 20);
  shards_.reserve(kShards);
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>(hasher_));
}

std::optional<InternalId> NodeMap::insert_or_assign(VectorId id, InternalId dense) {
  return assign(id, dense);
}

std::optional<InternalId> NodeMap::assign(VectorId id, InternalId dense) {
  const Key key = key_of(id);
  Shard& s = *shards_[shard_of(key)];
  std::unique_lock<std::shared_mutex> lock(s.mu);
  lirndb_core::make_room(s.map);  // a failed allocation leaves the shard whole
  // An existing entry is left as it was, so the old number is still there to hand back: with the
  // id at 7, assigning 12 returns 7 and size_ stays.
  auto [it, inserted] = s.map.try_emplace(key, dense);
  if (inserted) {
    size_.fetch_add(1, std::memory_order_release);
    return std::nullopt;
  }
  return std::exchange(it->second, dense);
}

void NodeMap::assign_all_if_later(std::span<const VectorId> ids, InternalId first,
                                  std::vector<InternalId>* lost) {
  // The ids' places in shard order (a counting sort), each shard's in the
  // order given.
  std::vector<Key> keys(ids.size());
  std::vector<uint8_t> shard(ids.size());
  std::array<uint32_t, kShards + 1> start{};
  for (size_t k = 0; k < ids.size(); ++k) {
    keys[k] = key_of(ids[k]);
    shard[k] = static_cast<uint8_t>(shard_of(keys[k]));
    ++start[shard[k] + 1];
  }
  // Counts were stored one slot up, so the running sum makes start[i] the first place of shard i:
  // ids in shards 2, 0, 2 give start = 0, 1, 1, 3 and then order = 1, 0, 2.
  for (size_t i = 0; i < kShards; ++i) start[i + 1] += start[i];
  std::vector<uint32_t> order(ids.size());
  std::array<uint32_t, kShards> at;
  std::copy(start.begin(), start.end() - 1, at.begin());
  for (size_t k = 0; k < ids.size(); ++k) order[at[shard[k]]++] = static_cast<uint32_t>(k);
  // The number that lost at each place, if any.
  std::vector<InternalId> lost_at(ids.size(), kNoInternalId);
  // Isolation keeps the calling thread, while it waits for the loop, from picking up unrelated
  // tasks in the middle of this call.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, kShards, [&](size_t sh) {
      Shard& s = *shards_[sh];
      size_t added = 0;
      std::unique_lock<std::shared_mutex> lock(s.mu);
      // Room for the shard's whole part first: a failed allocation throws
      // before anything of it is mapped.
      lirndb_core::make_room(s.map, start[sh + 1] - start[sh]);
      for (uint32_t i = start[sh]; i < start[sh + 1]; ++i) {
        // Each place belongs to one shard, so the tasks write different elements of lost_at
        // without a lock. A new id given at places 1 and 3 with first = 100 is mapped to 101, then
        // to 103, and lost_at[3] becomes 101.
        const uint32_t k = order[i];
        const auto dense = static_cast<InternalId>(first + k);
        auto [it, inserted] = s.map.try_emplace(keys[k], dense);
        if (inserted) {
          ++added;
        } else if (it->second > dense) {
          lost_at[k] = dense;
        } else {
          lost_at[k] = std::exchange(it->second, dense);
        }
      }
      size_.fetch_add(added, std::memory_order_release);
    });
  });
  for (const InternalId d : lost_at)
    if (d != kNoInternalId) lost->push_back(d);
}

bool NodeMap::try_insert(VectorId id, InternalId dense) {
  const Key key = key_of(id);
  Shard& s = *shards_[shard_of(key)];
  std::unique_lock<std::shared_mutex> lock(s.mu);
  lirndb_core::make_room(s.map);
  if (!s.map.try_emplace(key, dense).second) return false;
  size_.fetch_add(1, std::memory_order_release);
  return true;
}

bool NodeMap::take_back(VectorId id, InternalId dense,
                        std::optional<InternalId> previous) noexcept {
  const Key key = key_of(id);
  Shard& s = *shards_[shard_of(key)];
  std::unique_lock<std::shared_mutex> lock(s.mu);
  auto it = s.map.find(key);
  // If the id went from 7 to 12 and a later insert made it 15, undoing 12 must not touch the 15.
  if (it == s.map.end() || it->second != dense) return false;
  if (previous) {
    it->second = *previous;
    return true;
  }
  s.map.erase(it);
  size_.fetch_sub(1, std::memory_order_release);
  return true;
}

std::optional<InternalId> NodeMap::find_settled(VectorId id) const {
  const Key key = key_of(id);
  const Shard& s = *shards_[shard_of(key)];
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

void NodeMap::reserve(size_t n) {
  // Ids spread evenly over the shards; a little slack for the unevenness.
  const size_t per_shard = n / kShards + n / (8 * kShards) + 16;
  for (const auto& shard : shards_) {
    std::unique_lock<std::shared_mutex> lock(shard->mu);
    // The target counts entries already held: n = 6400 gives 100 + 12 + 16 = 128 a shard, so one
    // holding 30 asks for 98 more. The test keeps the unsigned difference from wrapping in a
    // fuller shard.
    const size_t held = shard->map.size();
    lirndb_core::make_room(shard->map, per_shard > held ? per_shard - held : 0);
  }
}

std::optional<InternalId> NodeMap::find(VectorId id) const {
  const Key key = key_of(id);
  const Shard& s = *shards_[shard_of(key)];
  std::shared_lock<std::shared_mutex> lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<VectorId, InternalId>> NodeMap::snapshot() const {
  std::vector<std::pair<VectorId, InternalId>> out;
  out.reserve(size());
  for (const auto& shard : shards_) {
    std::shared_lock<std::shared_mutex> lock(shard->mu);
    for (const auto& [key, dense] : shard->map)
      out.emplace_back(make_vector_id(key.high(), key.low()), dense);
  }
  return out;
}

std::vector<InternalId> NodeMap::dense_snapshot() const {
  std::vector<InternalId> out;
  out.reserve(size());
  for (const auto& shard : shards_) {
    std::shared_lock<std::shared_mutex> lock(shard->mu);
    for (const auto& entry : shard->map) out.push_back(entry.second);
  }
  return out;
}

}  // namespace lirndb_index

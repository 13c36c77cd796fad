#include "lirndb-index/src/node_map.h"

#include <memory>
#include <mutex>
#include <random>
#include <utility>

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
  return static_cast<size_t>(mix64(mix64(key.low() ^ k0) ^ (key.high() + k1)));
}

NodeMap::NodeMap() : hasher_{random_key(), random_key()} {
  static_assert(sizeof(std::pair<const Key, InternalId>) == 20);
  shards_.reserve(kShards);
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>(hasher_));
}

std::optional<InternalId> NodeMap::insert_or_assign(VectorId id, InternalId dense) {
  return assign(id, dense, /*only_later=*/false);
}

std::optional<InternalId> NodeMap::assign_if_later(VectorId id, InternalId dense) {
  return assign(id, dense, /*only_later=*/true);
}

std::optional<InternalId> NodeMap::assign(VectorId id, InternalId dense, bool only_later) {
  const Key key = key_of(id);
  Shard& s = *shards_[shard_of(key)];
  std::unique_lock<std::shared_mutex> lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(key, dense);
  if (inserted) {
    size_.fetch_add(1, std::memory_order_release);
    return std::nullopt;
  }
  if (only_later && it->second > dense) return dense;
  return std::exchange(it->second, dense);
}

bool NodeMap::try_insert(VectorId id, InternalId dense) {
  const Key key = key_of(id);
  Shard& s = *shards_[shard_of(key)];
  std::unique_lock<std::shared_mutex> lock(s.mu);
  if (!s.map.try_emplace(key, dense).second) return false;
  size_.fetch_add(1, std::memory_order_release);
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
    shard->map.reserve(per_shard);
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

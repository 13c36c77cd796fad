// HnswIndex's neighbour rule and edge upkeep: the distances between stored
// vectors, the protected-edge helpers, and the operations that add, replace,
// merge and pin the entries of neighbour lists.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/hnsw_internal.h"

namespace lirndb_index {

namespace {

// Working f32 copies of two stored 16-bit vectors, outside layer searches.
struct ConvertPair {
  std::vector<float> a, b;
};
ConvertPair& convert_pair() {
  thread_local ConvertPair pair;
  return pair;
}

}  // namespace

float HnswIndex::stored_distance(const HnswNode& a, const HnswNode& b) const {
  ConvertPair& buf = convert_pair();
  if (precision_ != Precision::F32) {
    buf.a.resize(dimension_);
    buf.b.resize(dimension_);
  }
  const float* va = node_f32(a, buf.a.data());
  const float* vb = node_f32(b, buf.b.data());
  return edge_distance_fn_(va, vb, static_cast<size_t>(dimension_));
}

float HnswIndex::edge_distance(const HnswNode& a, const HnswNode& b) const {
  if (pq_trained_.load(std::memory_order_acquire)) {
    // A codebook is only trained on F32 storage, so both vectors are read in
    // place.
    const auto* va = static_cast<const float*>(vector_data(a.vector_slot));
    const auto* vb = static_cast<const float*>(vector_data(b.vector_slot));
    if (precision_ == Precision::F32 && va != nullptr && vb != nullptr) return pq_distance(va, vb);
    return calculate_distance_pq(node_vector(a), node_vector(b));
  }
  return stored_distance(a, b);
}

HnswIndex::EdgeDistances::EdgeDistances(const HnswIndex& index, const HnswNode& owner)
    : index_(index), owner_(owner) {
  if (index.precision_ != Precision::F32 || index.pq_trained_.load(std::memory_order_acquire))
    return;
  owner_vector_ = reinterpret_cast<const float*>(index.vector_at(owner.vector_slot));
  if (owner_vector_ != nullptr && index.split_cosine_.norm != nullptr)
    owner_norm_ = index.split_cosine_.norm(owner_vector_, static_cast<size_t>(index.dimension_));
}

float HnswIndex::EdgeDistances::operator()(const HnswNode& other) const {
  if (owner_vector_ == nullptr) return index_.edge_distance(owner_, other);
  const auto* v = reinterpret_cast<const float*>(index_.vector_at(other.vector_slot));
  const size_t dim = static_cast<size_t>(index_.dimension_);
  if (index_.split_cosine_.norm == nullptr) return index_.edge_distance_fn_(owner_vector_, v, dim);
  return index_.split_cosine_.with_norms(owner_vector_, v, dim, owner_norm_,
                                         index_.split_cosine_.norm(v, dim));
}

bool HnswIndex::is_protected(const HnswNode& owner, uint32_t layer, InternalId entry,
                             InternalId pinned) const {
  if (entry == pinned) return true;
  const HnswNode* e = node(entry);
  return e != nullptr && e->level >= layer && neighbors(*e, layer).parent() == owner.dense_id;
}

HnswIndex::Worst HnswIndex::worst_unprotected(const NeighborList::Writer& w, const HnswNode& owner,
                                              uint32_t layer) const {
  Worst worst{-std::numeric_limits<float>::infinity(), 0, false};
  const InternalId pinned = w.pinned();
  for (uint32_t i = 0, n = w.size(); i < n; ++i) {
    const InternalId id = w.at(i);
    const HnswNode* e = node(id);
    if (e == nullptr || is_protected(owner, layer, id, pinned)) continue;
    const float d = stored_distance(owner, *e);
    if (d > worst.distance) worst = Worst{d, i, true};
  }
  return worst;
}

bool HnswIndex::add_connection_safe(InternalId from, InternalId to, uint32_t layer, size_t cap) {
  if (from == to) return false;
  const HnswNode* t = node(to);
  const HnswNode* f = node(from);
  if (t == nullptr || f == nullptr || layer > f->level || layer > t->level) return false;
  NeighborList list = neighbors(*f, layer);
  NeighborList::Writer w(list);
  bool holds = w.contains(to);
  if (!holds && w.size() < std::min<size_t>(cap, list.capacity())) holds = w.append(to);
  if (!holds) holds = try_replace_worst_neighbor(w, *f, to, layer, cap);
  // Adopted while from's list is held, so no change can slip in between.
  if (holds) adopt_child(w, *f, *t, layer);
  return holds;
}

uint32_t HnswIndex::protected_limit(uint32_t layer) const {
  const uint32_t cap = layer == 0 ? cap_layer0_ : cap_upper_;
  const uint32_t storage = layer == 0 ? storage_layer0_ : cap_upper_;
  return std::max<uint32_t>(1, std::min(storage - 1, std::max<uint32_t>(cap / 2, 2)));
}

template <class At>
bool HnswIndex::room_for_protected(const HnswNode& owner, uint32_t layer, uint32_t n, At&& at,
                                   InternalId pinned, InternalId except) const {
  // A list no longer than the limit has room whatever it holds; only a
  // longer one needs its protected entries counted.
  const uint32_t limit = protected_limit(layer);
  if (n <= limit) return true;
  uint32_t taken = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const InternalId id = at(i);
    taken += id != except && is_protected(owner, layer, id, pinned);
  }
  return taken < limit;
}

void HnswIndex::adopt_child(const NeighborList::Writer& w, const HnswNode& owner,
                            const HnswNode& child, uint32_t layer) const {
  const NeighborList own = neighbors(child, layer);
  if (own.parent() != kNoInternalId) return;
  // The child is in the list but not protected yet: it is not counted.
  if (room_for_protected(
          owner, layer, w.size(), [&](uint32_t i) { return w.at(i); }, w.pinned(), child.dense_id))
    own.adopt_parent(owner.dense_id);
}

void HnswIndex::adopt_from_nearest(InternalId dense, uint32_t layer,
                                   std::span<const FastCandidate> candidates) {
  const HnswNode* n = node(dense);
  if (n == nullptr || layer > n->level) return;
  const NeighborList own = neighbors(*n, layer);
  if (own.parent() != kNoInternalId || candidates.empty()) return;
  std::vector<FastCandidate> order(candidates.begin(), candidates.end());
  std::stable_sort(order.begin(), order.end(), [](const FastCandidate& a, const FastCandidate& b) {
    return total_less(a.distance, b.distance);
  });
  for (size_t i = 0; i < order.size() && own.parent() == kNoInternalId; ++i)
    (void)force_add_reverse_edge(dense, order[i].dense, layer);
  if (own.parent() != kNoInternalId) return;
  // Every candidate holds as many children as it may. Every list can take
  // protected_limit >= 2 of them and each node needs one, so room exists on
  // the layer; it is sought outward from the candidates, breadth first, and
  // only lists that have room are asked, so no other list is changed.
  absl::flat_hash_set<InternalId> seen{dense};
  std::vector<InternalId> queue;
  for (const FastCandidate& c : order)
    if (seen.insert(c.dense).second) queue.push_back(c.dense);
  const size_t tried = queue.size();
  std::vector<InternalId> buf(std::max(storage_layer0_, cap_upper_));
  for (size_t head = 0; head < queue.size() && own.parent() == kNoInternalId; ++head) {
    const HnswNode* e = node(queue[head]);
    if (e == nullptr || e->level < layer) continue;
    const NeighborList list = neighbors(*e, layer);
    const uint32_t count = list.read(buf.data());
    // A momentary answer: adopt_child decides again under the list's lock.
    if (head >= tried &&
        room_for_protected(
            *e, layer, count, [&](uint32_t i) { return buf[i]; }, list.pinned(), kNoInternalId))
      (void)force_add_reverse_edge(dense, queue[head], layer);
    for (uint32_t i = 0; i < count; ++i)
      if (seen.insert(buf[i]).second) queue.push_back(buf[i]);
  }
}

bool HnswIndex::try_replace_worst_neighbor(NeighborList::Writer& w, const HnswNode& from,
                                           InternalId to, uint32_t layer, size_t cap) {
  const HnswNode* t = node(to);
  if (t == nullptr || to == from.dense_id) return false;
  // Protected entries stay. The others compete with `to`, nearest first: an
  // entry is kept unless an already kept one lies closer to it than `from`
  // does. Plain "drop the farthest" would cut every long link first and
  // leave regions of the graph without a way in. An entry is dropped for a
  // closer kept one only when that one links to it: dropped regardless, a
  // million-row build left nodes with no in-edge from their own
  // neighbourhood, and half the true neighbours its searches missed at ef
  // 500 were such nodes.
  absl::InlinedVector<InternalId, 64> kept;
  absl::InlinedVector<FastCandidate, 64> pool;
  const InternalId pinned = w.pinned();
  // The entries' records and vectors are requested all at once, so their
  // memory reads overlap instead of each distance waiting for its own (the
  // list is held meanwhile, so this wait is also every other writer's).
  for (uint32_t i = 0, n = w.size(); i < n; ++i) prefetch_record_and_vector(w.at(i));
  const EdgeDistances from_distance(*this, from);
  pool.push_back({from_distance(*t), to});
  for (uint32_t i = 0, n = w.size(); i < n; ++i) {
    const InternalId id = w.at(i);
    const HnswNode* e = node(id);
    if (e == nullptr) continue;
    if (is_protected(from, layer, id, pinned)) {
      kept.push_back(id);
    } else {
      pool.push_back({from_distance(*e), id});
    }
  }
  const size_t room = std::min<size_t>(cap, w.capacity());
  const absl::InlinedVector<FastCandidate, 64> chosen =
      select_neighbors_heuristic(pool, room > kept.size() ? room - kept.size() : 0,
                                 /*backfill=*/false, CoverCheck{layer, to});
  bool holds = false;
  for (const auto& c : chosen) holds |= c.dense == to;
  if (!holds && chosen.size() + 1 == pool.size()) return false;  // nothing would change
  for (const auto& c : chosen) kept.push_back(c.dense);
  w.assign(kept.data(), kept.size());
  return holds;
}

bool HnswIndex::force_add_reverse_edge(InternalId new_node, InternalId neighbour, uint32_t layer) {
  if (new_node == neighbour) return false;
  const HnswNode* b = node(neighbour);
  const HnswNode* nn = node(new_node);
  if (b == nullptr || nn == nullptr || layer > b->level || layer > nn->level) return false;
  const uint32_t cap = layer == 0 ? cap_layer0_ : cap_upper_;
  NeighborList::Writer w(neighbors(*b, layer));
  bool holds = w.contains(new_node);
  if (!holds && w.size() < cap) holds = w.append(new_node);
  if (!holds) {
    const Worst worst = worst_unprotected(w, *b, layer);
    if (worst.found && worst.distance > stored_distance(*b, *nn)) {
      w.set(worst.pos, new_node);
      holds = true;
    } else if (w.append(new_node)) {
      holds = true;  // past the cap, up to the list's storage bound
    } else if (worst.found) {
      w.set(worst.pos, new_node);  // at the bound: the farthest entry makes room
      holds = true;
    }
  }
  if (holds) adopt_child(w, *b, *nn, layer);
  return holds;
}

void HnswIndex::ensure_minimum_degree_layer0(InternalId new_node,
                                             std::span<const FastCandidate> candidates) {
  const HnswNode* nn = node(new_node);
  if (nn == nullptr) return;
  // A parent means a neighbour keeps a protected edge back already.
  if (neighbors(*nn, 0).parent() != kNoInternalId) return;
  std::vector<InternalId> mine(storage_layer0_);
  const uint32_t count = neighbors(*nn, 0).read(mine.data());
  mine.resize(count);
  std::erase_if(mine, [&](InternalId d) { return node(d) == nullptr; });

  auto adopted = [&] { return neighbors(*nn, 0).parent() != kNoInternalId; };
  if (!mine.empty()) {
    for (InternalId r : mine)
      if (force_add_reverse_edge(new_node, r) && adopted()) return;
    adopt_from_nearest(new_node, 0, candidates);
    return;
  }

  std::optional<InternalId> target;
  float best = 0.0f;
  for (const FastCandidate& c : candidates) {
    if (c.dense == new_node || node(c.dense) == nullptr) continue;
    if (!target || total_less(c.distance, best)) {
      target = c.dense;
      best = c.distance;
    }
  }
  if (!target) {
    if (len() < 2) return;
    const std::optional<EntryPoint> e = entry_point();
    if (!e || e->dense == new_node || node(e->dense) == nullptr) return;
    target = e->dense;
  }
  {
    NeighborList::Writer w(neighbors(*nn, 0));
    if (w.size() == 0) {
      w.append(*target);
      w.mark_changed();
    }
  }
  if (!force_add_reverse_edge(new_node, *target) || !adopted())
    adopt_from_nearest(new_node, 0, candidates);
}

void HnswIndex::pin_previous_entry(InternalId dense, InternalId previous, uint32_t previous_level) {
  const HnswNode* n = node(dense);
  const HnswNode* p = node(previous);
  if (n == nullptr || p == nullptr || dense == previous) return;
  const uint32_t top = std::min(n->level, previous_level);
  for (uint32_t l = 0; l <= top; ++l) {
    NeighborList list = neighbors(*n, l);
    NeighborList::Writer w(list);
    bool holds = w.contains(previous) || w.append(previous);
    if (!holds) {
      const Worst worst = worst_unprotected(w, *n, l);
      if (worst.found) {
        w.set(worst.pos, previous);
        holds = true;
      }
    }
    if (holds) w.pin(previous);
  }
}

absl::InlinedVector<FastCandidate, 64> HnswIndex::select_neighbors_heuristic(
    absl::InlinedVector<FastCandidate, 64>& pool, size_t room, bool backfill,
    std::optional<CoverCheck> cover) const {
  // Stable, nearest first. Pools of a full list and of a layer search come
  // nearly sorted, so an insertion sort does it in place, with no buffer
  // allocated per call as a stable merge sort does.
  const auto nearer = [](const FastCandidate& a, const FastCandidate& b) {
    return total_less(a.distance, b.distance);
  };
  if (pool.size() <= 64) {
    for (size_t i = 1; i < pool.size(); ++i) {
      const FastCandidate x = pool[i];
      size_t j = i;
      for (; j > 0 && nearer(x, pool[j - 1]); --j) pool[j] = pool[j - 1];
      pool[j] = x;
    }
  } else {
    std::stable_sort(pool.begin(), pool.end(), nearer);
  }
  absl::InlinedVector<FastCandidate, 64> chosen, rejected, uncovered;
  // Plain f32 distances read both vectors straight from their slots (a
  // node's vector slot is its dense number), without the node records.
  const bool plain = precision_ == Precision::F32 && !pq_trained_.load(std::memory_order_acquire);
  // With the split cosine each vector's norm is taken once per call instead
  // of twice per pair it is measured in (the distances stay bit for bit).
  const bool split = plain && split_cosine_.norm != nullptr;
  const size_t dim = static_cast<size_t>(dimension_);
  absl::InlinedVector<float, 64> chosen_norms;
  // Candidates are requested a few places ahead of their turn: after a long
  // search their vectors have mostly left the cache.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < std::min(kAhead, pool.size()); ++i)
    prefetch_record_and_vector(pool[i].dense);
  for (size_t i = 0; i < pool.size(); ++i) {
    const FastCandidate& x = pool[i];
    if (chosen.size() >= room) break;
    if (i + kAhead < pool.size()) prefetch_record_and_vector(pool[i + kAhead].dense);
    const HnswNode* xn = node(x.dense);
    if (xn == nullptr) continue;
    const auto* xv = reinterpret_cast<const float*>(vector_at(x.dense));
    const float x_norm = split ? split_cosine_.norm(xv, dim) : 0.0f;
    bool diverse = true;
    size_t k = 0;
    for (; k < chosen.size(); ++k) {
      const InternalId s = chosen[k].dense;
      const auto* sv = reinterpret_cast<const float*>(vector_at(s));
      const float d = split   ? split_cosine_.with_norms(xv, sv, dim, x_norm, chosen_norms[k])
                      : plain ? edge_distance_fn_(xv, sv, dim)
                              : edge_distance(*xn, *node(s));
      if (d < x.distance) {
        diverse = false;
        break;
      }
    }
    if (diverse) {
      chosen.push_back(x);
      if (split) chosen_norms.push_back(x_norm);
    } else if (cover && x.dense != cover->newcomer &&
               // The owner's list is held: the other list is only looked at,
               // never waited for (a list being written counts as no link).
               !neighbors(*node(chosen[k].dense), cover->layer).contains_now(x.dense)) {
      uncovered.push_back(x);
    } else if (backfill) {
      rejected.push_back(x);
    }
  }
  // They fill the room but one place: a list they kept full would run this
  // rule over all its entries at every later link into it, while with a
  // place free the next link is appended and only the one after makes room.
  for (size_t i = 0; i < uncovered.size() && chosen.size() + 1 < room; ++i)
    chosen.push_back(uncovered[i]);
  for (size_t i = 0; i < rejected.size() && chosen.size() < room; ++i)
    chosen.push_back(rejected[i]);
  return chosen;
}

void HnswIndex::merge_neighbors(const HnswNode& owner, uint32_t layer,
                                std::span<const InternalId> chosen, size_t cap) {
  NeighborList list = neighbors(owner, layer);
  NeighborList::Writer w(list);
  const size_t room = std::min<size_t>(std::max<size_t>(cap, 1), list.capacity());
  absl::InlinedVector<InternalId, 64> kept, others;
  const InternalId pinned = w.pinned();
  for (uint32_t i = 0, n = w.size(); i < n; ++i) {
    const InternalId id = w.at(i);
    if (is_protected(owner, layer, id, pinned)) kept.push_back(id);
  }
  auto add = [&](InternalId id) {
    if (id == owner.dense_id || node(id) == nullptr) return;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) return;
    if (std::find(others.begin(), others.end(), id) != others.end()) return;
    others.push_back(id);
  };
  for (InternalId id : chosen) add(id);
  for (uint32_t i = 0, n = w.size(); i < n; ++i) add(w.at(i));
  if (kept.size() + others.size() > room) {
    for (InternalId id : others) prefetch_record_and_vector(id);
    absl::InlinedVector<FastCandidate, 64> pool;
    const EdgeDistances owner_distance(*this, owner);
    for (InternalId id : others) pool.push_back({owner_distance(*node(id)), id});
    const size_t left = room > kept.size() ? room - kept.size() : 0;
    others.clear();
    for (const FastCandidate& c : select_neighbors_heuristic(pool, left, /*backfill=*/true))
      others.push_back(c.dense);
  }
  for (InternalId id : others) {
    if (kept.size() >= list.capacity()) break;
    kept.push_back(id);
  }
  w.assign(kept.data(), kept.size());
  w.mark_changed();
}

void HnswIndex::assign_keeping_protected(const HnswNode& owner, uint32_t layer,
                                         std::span<const InternalId> ids) {
  NeighborList list = neighbors(owner, layer);
  NeighborList::Writer w(list);
  absl::InlinedVector<InternalId, 64> next;
  const InternalId pinned = w.pinned();
  for (uint32_t i = 0, n = w.size(); i < n; ++i)
    if (is_protected(owner, layer, w.at(i), pinned)) next.push_back(w.at(i));
  for (InternalId id : ids) {
    if (next.size() >= list.capacity()) break;
    if (id != owner.dense_id && std::find(next.begin(), next.end(), id) == next.end())
      next.push_back(id);
  }
  w.assign(next.data(), next.size());
  w.mark_changed();
}

}  // namespace lirndb_index

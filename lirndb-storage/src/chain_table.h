// The version chains of a memtable: one chain per key in a hash table that
// readers search without a lock, with the operations every kind of
// memtable performs on them.
//
// Readers take no lock and write no memory that another thread writes: a
// get searches the table and the key's chain inside a ReadSection (which
// writes only the reading thread's own slot) with acquire loads. Only a
// read by a transaction that may hold the key's pending version takes the
// shard's lock, since pending versions change under it.
//
// Writers (write, commit, abort, prune) take the lock of their key's shard,
// one shard at a time. They publish with release stores, and what they
// unlink (a replaced slot array, an outgrown array of older versions, pruned
// versions) goes to the shard's retire list, freed once no reader can hold
// it. Keys never leave a memtable, so a key's node never moves and lives as
// long as the table: a reader that found it may use it without any check.
//
// Layout: kShards shards picked by the hash's high bits; each shard is an
// open-addressing table with linear probing over the low bits, at most
// three quarters full, whose slots hold a key's full hash beside its node
// (a probe reads the node only when the hashes match) and the address of
// its newest version, so that a get fetches the version while it compares
// the key instead of after. Growth builds a table twice the size,
// publishes it, and retires the old one.
//
// Thread-safety: every method is thread-safe. Lock order: a shard lock is
// innermost; no operation holds two.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirndb-core/mutex.h"
#include "lirndb-core/read_epoch.h"
#include "lirndb-core/result.h"
#include "lirndb-core/version_chain.h"

namespace lirndb_storage {

using lirndb_core::Status;
using lirndb_core::VersionChain;

// (key, value) pairs returned by scans; copies.
using ScanResult = std::vector<std::pair<std::string, std::string>>;

namespace detail {

// The version chains of a memtable and the operations on them. Key is the
// stored key type, Hash/Eq the table's hasher and equality; lookups
// accept any type those accept.
template <class Key, class Hash, class Eq>
class ChainTable {
 public:
  ChainTable() = default;
  ChainTable(const ChainTable&) = delete;
  ChainTable& operator=(const ChainTable&) = delete;
  ~ChainTable() {
    for (auto& t : tables_) Table::free(t.load(std::memory_order_relaxed));
  }

  template <class Q, class MakeKey>
  Status write(const Q& lookup, MakeKey&& make_key, size_t key_len,
               std::optional<std::string_view> value, uint64_t txn) {
    const size_t h = Hash{}(lookup);
    Shard& s = shards_[shard_of(h)];
    VersionChain::WriteOutcome outcome;
    {
      lirndb_core::MutexLock lock(s.mu);
      Node* n = find_or_insert(s, h, lookup, std::forward<MakeKey>(make_key));
      outcome = n->chain.write_pending(value, txn);
    }
    if (outcome == VersionChain::WriteOutcome::kConflict) {
      return lirndb_core::LirnDBError::Internal("Write-write conflict detected");
    }
    size_bytes_.fetch_add(key_len + (value ? value->size() : 0), std::memory_order_relaxed);
    return lirndb_core::OkStatus();
  }

  // Adds a committed version at commit_ts beside any pending one
  // (VersionChain::install_committed).
  template <class Q, class MakeKey>
  void install(const Q& lookup, MakeKey&& make_key, size_t key_len,
               std::optional<std::string_view> value, uint64_t txn, uint64_t commit_ts) {
    const size_t h = Hash{}(lookup);
    Shard& s = shards_[shard_of(h)];
    {
      lirndb_core::MutexLock lock(s.mu);
      find_or_insert(s, h, lookup, std::forward<MakeKey>(make_key));
      Slot* slot = find_slot(tables_[index_of(s)].load(std::memory_order_relaxed), h, lookup);
      VersionChain& chain = slot->node.load(std::memory_order_relaxed)->chain;
      chain.install_committed(value, txn, commit_ts, s.retired);
      slot->newest.store(chain.newest(), std::memory_order_relaxed);
    }
    size_bytes_.fetch_add(key_len + (value ? value->size() : 0), std::memory_order_relaxed);
  }

  // fn(std::string_view value) when a value is visible; returns whether one
  // was. fn runs inside a read section (or, for a transaction's own pending
  // version, under the shard's lock): keep it short. The view is valid only
  // during the call.
  template <class Q, class F>
  bool read_with(const Q& lookup, uint64_t snapshot, std::optional<uint64_t> own, F&& fn) const {
    const size_t h = Hash{}(lookup);
    const size_t shard = shard_of(h);
    lirndb_core::ReadSection section;
    const Node* n = find(tables_[shard].load(std::memory_order_acquire), h, lookup);
    if (n == nullptr) return false;
    return visit_visible(shards_[shard], *n, snapshot, own, std::forward<F>(fn));
  }

  // Appends (key_bytes, visible value) to out when something is visible.
  template <class Q>
  void collect(const Q& lookup, std::string_view key_bytes, uint64_t snapshot,
               std::optional<uint64_t> own, ScanResult& out) const {
    read_with(lookup, snapshot, own, [&](std::string_view v) { out.emplace_back(key_bytes, v); });
  }

  template <class Q>
  void commit_key(const Q& lookup, uint64_t txn, uint64_t commit_ts) {
    const size_t h = Hash{}(lookup);
    Shard& s = shards_[shard_of(h)];
    lirndb_core::MutexLock lock(s.mu);
    Slot* slot = find_slot(tables_[index_of(s)].load(std::memory_order_relaxed), h, lookup);
    if (slot == nullptr) return;
    VersionChain& chain = slot->node.load(std::memory_order_relaxed)->chain;
    if (VersionChain::commit(chain, txn, commit_ts, s.retired)) {
      slot->newest.store(chain.newest(), std::memory_order_relaxed);
    }
  }
  template <class Q>
  void abort_key(const Q& lookup, uint64_t txn) {
    const size_t h = Hash{}(lookup);
    Shard& s = shards_[shard_of(h)];
    lirndb_core::MutexLock lock(s.mu);
    if (Node* n = find_locked(s, h, lookup)) n->chain.abort(txn);
  }
  void abort_all(uint64_t txn) {
    for (Shard& s : shards_) {
      lirndb_core::MutexLock lock(s.mu);
      for (Node& n : s.nodes) n.chain.abort(txn);
    }
  }
  template <class Q>
  uint64_t prune_key(const Q& lookup, uint64_t watermark) {
    const size_t h = Hash{}(lookup);
    Shard& s = shards_[shard_of(h)];
    lirndb_core::MutexLock lock(s.mu);
    Node* n = find_locked(s, h, lookup);
    return n != nullptr ? n->chain.prune(watermark, s.retired) : 0;
  }
  // Frees what pruning and growth retired that no reader can reach any
  // more (retiring also does so, in batches).
  void reclaim() {
    for (Shard& s : shards_) {
      lirndb_core::MutexLock lock(s.mu);
      s.retired.reclaim();
    }
  }

  // fn(const Key&, std::string_view value) for every key with a visible
  // value, shard by shard, under the same rules as read_with. Keys written
  // while the walk runs may or may not be visited.
  template <class F>
  void for_each_visible(uint64_t snapshot, std::optional<uint64_t> own, F&& fn) const {
    for (size_t shard = 0; shard < kShards; ++shard) {
      lirndb_core::ReadSection section;
      const Table* t = tables_[shard].load(std::memory_order_acquire);
      if (t == nullptr) continue;
      for (size_t i = 0; i <= t->mask; ++i) {
        const Node* n = t->slots()[i].node.load(std::memory_order_acquire);
        if (n == nullptr) continue;
        visit_visible(shards_[shard], *n, snapshot, own,
                      [&](std::string_view v) { fn(n->key, v); });
      }
    }
  }

  size_t key_count() const {
    size_t count = 0;
    for (const Shard& s : shards_) {
      lirndb_core::MutexLock lock(s.mu);
      count += s.count;
    }
    return count;
  }
  uint64_t size_bytes() const { return size_bytes_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kShards = 64;
  static constexpr size_t kFirstSlots = 16;

  // A key and its chain; never moves, never freed before the table. One
  // cache line when it fits in one.
  static constexpr size_t kNodeAlign =
      sizeof(Key) + sizeof(VersionChain) <= 64 ? 64 : alignof(std::max_align_t);
  struct alignas(kNodeAlign) Node {
    explicit Node(Key k) : key(std::move(k)) {}
    const Key key;
    VersionChain chain;
  };

  // hash is written before node is published, and neither changes once
  // node is set. newest is the node's newest committed version as its last
  // commit left it: only a hint that lets a reader fetch the version while
  // it compares the key (it is prefetched, never read through).
  struct alignas(32) Slot {
    std::atomic<size_t> hash{0};
    std::atomic<Node*> node{nullptr};
    std::atomic<const lirndb_core::Version*> newest{nullptr};
  };
  // A power-of-two array of slots after a one-line header.
  struct alignas(64) Table {
    size_t mask;
    static Table* make(size_t slots) {
      void* block = ::operator new (sizeof(Table) + slots * sizeof(Slot), std::align_val_t{64});
      Table* t = new (block) Table{slots - 1};
      for (size_t i = 0; i < slots; ++i) new (&t->slots()[i]) Slot();
      return t;
    }
    static void free(void* p) {
      if (p != nullptr) ::operator delete (p, std::align_val_t{64});
    }
    Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
    const Slot* slots() const { return reinterpret_cast<const Slot*>(this + 1); }
  };

  // What only writers touch.
  struct alignas(64) Shard {
    mutable lirndb_core::Mutex mu;
    size_t count ABSL_GUARDED_BY(mu) = 0;
    std::deque<Node> nodes ABSL_GUARDED_BY(mu);  // never moves an element
    lirndb_core::RetireList retired ABSL_GUARDED_BY(mu);
  };

  // The inner tables use the low hash bits; pick the shard from the high
  // ones so that one shard's keys still spread over its table.
  static size_t shard_of(size_t h) { return (h >> 48) & (kShards - 1); }

  template <class Q>
  static Slot* find_slot(Table* t, size_t h, const Q& lookup) {
    if (t == nullptr) return nullptr;
    for (size_t i = h & t->mask;; i = (i + 1) & t->mask) {
      Slot& slot = t->slots()[i];
      Node* n = slot.node.load(std::memory_order_acquire);
      if (n == nullptr) return nullptr;
      if (slot.hash.load(std::memory_order_relaxed) != h) continue;
      __builtin_prefetch(slot.newest.load(std::memory_order_relaxed));
      if (Eq{}(n->key, lookup)) return &slot;
    }
  }
  template <class Q>
  static Node* find(Table* t, size_t h, const Q& lookup) {
    Slot* slot = find_slot(t, h, lookup);
    return slot != nullptr ? slot->node.load(std::memory_order_relaxed) : nullptr;
  }
  template <class Q>
  Node* find_locked(Shard& s, size_t h, const Q& lookup) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
    return find(tables_[index_of(s)].load(std::memory_order_relaxed), h, lookup);
  }

  template <class Q, class MakeKey>
  Node* find_or_insert(Shard& s, size_t h, const Q& lookup, MakeKey&& make_key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
    std::atomic<Table*>& slot = tables_[index_of(s)];
    Table* t = slot.load(std::memory_order_relaxed);
    if (Node* n = find(t, h, lookup)) return n;
    if (t == nullptr || 4 * (s.count + 1) > 3 * (t->mask + 1)) t = grow(s, slot, t);
    Node* n = &s.nodes.emplace_back(std::forward<MakeKey>(make_key)());
    place(t, h, n);
    ++s.count;
    return n;
  }

  Table* grow(Shard& s, std::atomic<Table*>& slot, Table* old) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
    Table* t = Table::make(old != nullptr ? 2 * (old->mask + 1) : kFirstSlots);
    if (old != nullptr) {
      for (size_t i = 0; i <= old->mask; ++i) {
        const Slot& from = old->slots()[i];
        if (Node* n = from.node.load(std::memory_order_relaxed)) {
          Slot& to = place(t, from.hash.load(std::memory_order_relaxed), n);
          to.newest.store(from.newest.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
      }
    }
    slot.store(t, std::memory_order_release);
    if (old != nullptr) s.retired.retire(old, &Table::free);
    return t;
  }

  static Slot& place(Table* t, size_t h, Node* n) {
    size_t i = h & t->mask;
    while (t->slots()[i].node.load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t->mask;
    Slot& slot = t->slots()[i];
    slot.hash.store(h, std::memory_order_relaxed);
    slot.node.store(n, std::memory_order_release);
    return slot;
  }

  // fn(value) for the value visible in n's chain; false when none is.
  template <class F>
  static bool visit_visible(const Shard& s, const Node& n, uint64_t snapshot,
                            std::optional<uint64_t> own, F&& fn) {
    if (own.has_value() && n.chain.may_hold_pending(*own)) {
      lirndb_core::MutexLock lock(s.mu);
      return call_on_value(n.chain.visible(snapshot, own), fn);
    }
    return call_on_value(n.chain.visible_committed(snapshot), fn);
  }
  template <class F>
  static bool call_on_value(const lirndb_core::Version* v, F& fn) {
    if (v == nullptr || !v->has_value()) return false;
    fn(v->value());
    return true;
  }

  size_t index_of(const Shard& s) const { return static_cast<size_t>(&s - shards_.data()); }

  std::array<Shard, kShards> shards_;
  // Read by every lookup, written only when a shard's table grows: kept
  // apart from the lines that writers change.
  alignas(64) std::array<std::atomic<Table*>, kShards> tables_{};
  alignas(64) std::atomic<uint64_t> size_bytes_{0};
};

}  // namespace detail

}  // namespace lirndb_storage

// The version chains of a memtable: one chain per key in a sharded map,
// with the operations every kind of memtable performs on them.
//
// Thread-safety: every method is thread-safe; each holds one shard lock at
// a time (read for reads, write for writes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirndb-core/result.h"
#include "lirndb-core/sharded_map.h"
#include "lirndb-core/version_chain.h"

namespace lirndb_storage {

using lirndb_core::Status;
using lirndb_core::VersionChain;

// (key, value) pairs returned by scans; copies.
using ScanResult = std::vector<std::pair<std::string, std::string>>;

namespace detail {

// The version chains of a memtable and the operations on them. Key is the
// stored key type, Hash/Eq the map's hasher and equality; lookups
// accept any type those accept.
template <class Key, class Hash, class Eq>
class ChainTable {
 public:
  template <class Q, class MakeKey>
  Status write(const Q& lookup, MakeKey&& make_key, size_t key_len,
               std::optional<std::string_view> value, uint64_t txn) {
    const auto outcome =
        chains_.upsert(lookup, std::forward<MakeKey>(make_key),
                       [&](VersionChain& c) { return c.write_pending(value, txn); });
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
    chains_.upsert(lookup, std::forward<MakeKey>(make_key),
                   [&](VersionChain& c) { c.install_committed(value, txn, commit_ts); });
    size_bytes_.fetch_add(key_len + (value ? value->size() : 0), std::memory_order_relaxed);
  }

  // fn(std::string_view value) under the shard's read lock when a value is
  // visible; returns whether one was. The view is valid only during the call.
  template <class Q, class F>
  bool read_with(const Q& lookup, uint64_t snapshot, std::optional<uint64_t> own, F&& fn) const {
    bool found = false;
    chains_.with_read(lookup, [&](const VersionChain& c) {
      if (const auto v = c.visible_value(snapshot, own)) {
        found = true;
        fn(*v);
      }
    });
    return found;
  }

  // Appends (key_bytes, visible value) to out when something is visible.
  template <class Q>
  void collect(const Q& lookup, std::string_view key_bytes, uint64_t snapshot,
               std::optional<uint64_t> own, ScanResult& out) const {
    chains_.with_read(lookup, [&](const VersionChain& c) {
      if (const auto v = c.visible_value(snapshot, own)) out.emplace_back(key_bytes, *v);
    });
  }

  template <class Q>
  void commit_key(const Q& lookup, uint64_t txn, uint64_t commit_ts) {
    chains_.with_write(lookup, [&](VersionChain& c) { VersionChain::commit(c, txn, commit_ts); });
  }
  template <class Q>
  void abort_key(const Q& lookup, uint64_t txn) {
    chains_.with_write(lookup, [&](VersionChain& c) { c.abort(txn); });
  }
  void abort_all(uint64_t txn) {
    chains_.for_each_write([&](const Key&, VersionChain& c) { c.abort(txn); });
  }
  template <class Q>
  uint64_t prune_key(const Q& lookup, uint64_t watermark) {
    uint64_t dropped = 0;
    chains_.with_write(lookup, [&](VersionChain& c) { dropped = c.prune(watermark); });
    return dropped;
  }

  // fn(const Key&, const VersionChain&) for every chain, shard by shard.
  template <class F>
  void for_each(F&& fn) const {
    chains_.for_each_read(std::forward<F>(fn));
  }

  size_t key_count() const { return chains_.size(); }
  uint64_t size_bytes() const { return size_bytes_.load(std::memory_order_relaxed); }

 private:
  lirndb_core::ShardedMap<Key, VersionChain, Hash, Eq> chains_;
  std::atomic<uint64_t> size_bytes_{0};
};

}  // namespace detail

}  // namespace lirndb_storage

// The multi-version memtable: every version of every key not yet pruned,
// with snapshot reads, commit and abort of a transaction's pending
// versions, garbage collection and range and prefix scans.
//
// One template over a key policy (memtable_key_policy.h): MvccMemTable keeps
// keys as byte strings, ArenaMvccMemTable as hashed ArenaKeyHandles.
//
// Visibility: a transaction sees its own pending version first, else the
// newest committed version with commit_ts below its snapshot; another
// transaction's pending version is never visible; tombstones read as absent.
// Range scans include start and exclude end (empty end = no bound); an end at
// or before start gives nothing. Without an ordered index scans visit every
// key and return them in map order; with one, in key order.
//
// Thread-safety: every method is thread-safe. Lock order (outermost first):
// the index lock (deferred index or ordered key set), then a chain shard;
// no operation holds two shard locks at once. Reads and scans of committed
// versions take no shard lock (chain_table.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "lirndb-storage/src/chain_table.h"
#include "lirndb-storage/src/deferred_index.h"
#include "lirndb-storage/src/epoch_dirty_list.h"
#include "lirndb-storage/src/key_buffer.h"
#include "lirndb-storage/src/memtable_key_policy.h"
#include "lirndb-storage/src/ordered_key_set.h"

namespace lirndb_storage {

// The ordered key index of a memtable: none, the deferred sorted index
// (sorted in batches, on demand), or an ordered key set (sorted at write).
enum class MemTableIndexMode { kNone, kDeferred, kOrderedSet };

template <class KeyPolicy>
class BasicMvccMemTable {
 public:
  using IndexMode = MemTableIndexMode;
  using Key = typename KeyPolicy::Key;

  // ordered=false: no index; ordered and deferred: DeferredSortedIndex;
  // ordered, not deferred: an ordered key set.
  static std::unique_ptr<BasicMvccMemTable> with_index_mode(bool ordered, bool deferred);
  // As with_index_mode(ordered, false).
  static std::unique_ptr<BasicMvccMemTable> with_ordered_index(bool ordered);
  explicit BasicMvccMemTable(IndexMode mode);

  Status write(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id);
  // Adds key -> value (no value: a tombstone) as committed at commit_ts by
  // txn_id, beside any transaction's pending version: what another process
  // committed, replayed from the shared log. Writes of one replayed batch
  // share commit_ts; the last one of a key stays.
  void install(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id,
               uint64_t commit_ts);
  std::optional<std::string> read(std::string_view key, uint64_t snapshot,
                                  std::optional<uint64_t> own) const;
  // As read, handing the visible value to fn instead of copying it; fn is
  // not called when nothing is visible. Returns whether it was called. fn
  // runs while the value is pinned (no reclamation of what was retired since
  // the read began, and for the caller's own pending version the key's shard
  // lock): keep it short, with no calls back into the memtable.
  bool read_with(std::string_view key, uint64_t snapshot, std::optional<uint64_t> own,
                 absl::FunctionRef<void(std::string_view)> fn) const;
  void commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys);
  // Drops txn's pending versions of the given keys (its write set).
  void abort(uint64_t txn_id, const KeySet& keys);
  // Drops txn's pending versions wherever they are (walks every chain).
  void abort_all(uint64_t txn_id);
  // Prunes the chains of the keys written since the previous call.
  uint64_t gc(uint64_t watermark);
  // Frees the versions replaced or pruned so far that no reader can reach
  // any more (otherwise freed in batches as more are retired).
  void reclaim() { chains_.reclaim(); }
  ScanResult scan_range(std::string_view start, std::string_view end, uint64_t snapshot,
                        std::optional<uint64_t> own) const;
  ScanResult scan_prefix(std::string_view prefix, uint64_t snapshot,
                         std::optional<uint64_t> own) const;

  uint64_t size_bytes() const { return chains_.size_bytes(); }
  size_t key_count() const { return chains_.key_count(); }
  IndexMode index_mode() const { return mode_; }
  bool is_ordered() const { return mode_ != IndexMode::kNone; }
  const DeferredSortedIndex* deferred_index() const { return deferred_.get(); }

 private:
  // fn(lookup, std::string_view key) for the indexed keys >= start,
  // ascending, until fn returns false.
  template <class F>
  void visit_ordered(std::string_view start, F&& fn) const;
  // Marks a written key for gc and enters it in the ordered index.
  void index_key(const typename KeyPolicy::Prepared& prepared, std::string_view key);

  using Chains = detail::ChainTable<Key, typename KeyPolicy::Hash, typename KeyPolicy::Eq>;
  const IndexMode mode_;
  Chains chains_;
  std::unique_ptr<DeferredSortedIndex> deferred_;
  std::unique_ptr<OrderedKeySet<Key>> ordered_keys_;
  EpochDirtyList<Key> dirty_;
};

// Both are compiled once, in mvcc_memtable.cpp.
extern template class BasicMvccMemTable<PlainKeyPolicy>;
extern template class BasicMvccMemTable<ArenaKeyPolicy>;

// The plain memtable: keys as byte strings, optionally ordered.
using MvccMemTable = BasicMvccMemTable<PlainKeyPolicy>;
// The arena memtable: the same versions and rules with keys as
// ArenaKeyHandle.
using ArenaMvccMemTable = BasicMvccMemTable<ArenaKeyPolicy>;

}  // namespace lirndb_storage

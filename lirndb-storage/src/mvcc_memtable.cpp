/*
 * Keeps the versions of each key in a chain table and, if the mode asks for it, a sorted key index
 * beside it for scans. A write marks its key for gc, enters it in the index and then adds the
 * version, while point reads, commit and abort go straight to the chains. Scans walk the index and
 * ask the chains what the snapshot sees, or filter the whole table when there is no index. gc
 * takes the marked keys and prunes just their chains.
 */
#include "lirndb-storage/src/mvcc_memtable.h"

namespace lirndb_storage {

namespace {

// An empty end means no bound and is not inverted. Equal bounds are, because end is exclusive: "a"
// to "a" holds no key.
bool inverted(std::string_view start, std::string_view end) {
  return !end.empty() && end <= start;
}
bool in_range(std::string_view k, std::string_view start, std::string_view end) {
  return k >= start && (end.empty() || k < end);
}

}  // namespace

template <class P>
std::unique_ptr<BasicMvccMemTable<P>> BasicMvccMemTable<P>::with_index_mode(bool ordered,
                                                                            bool deferred) {
  // deferred counts only when ordered is set; (false, true) still gives no index.
  const IndexMode mode =
      !ordered ? IndexMode::kNone : (deferred ? IndexMode::kDeferred : IndexMode::kOrderedSet);
  return std::make_unique<BasicMvccMemTable>(mode);
}

template <class P>
std::unique_ptr<BasicMvccMemTable<P>> BasicMvccMemTable<P>::with_ordered_index(bool ordered) {
  return with_index_mode(ordered, false);
}

template <class P>
BasicMvccMemTable<P>::BasicMvccMemTable(IndexMode mode) : mode_(mode) {
  if (mode == IndexMode::kDeferred) deferred_ = std::make_unique<DeferredSortedIndex>();
  if (mode == IndexMode::kOrderedSet) ordered_keys_ = std::make_unique<OrderedKeySet<Key>>();
}

template <class P>
void BasicMvccMemTable<P>::index_key(const typename P::Prepared& prepared, std::string_view key) {
  // Runs before the version enters its chain, so an ordered scan cannot miss a version that is
  // already there. The price is that an indexed key may have nothing visible yet.
  dirty_.record(P::make(prepared));
  if (deferred_) {
    deferred_->insert(std::string(key));
  } else if (ordered_keys_) {
    ordered_keys_->insert(P::make(prepared));
  }
}

template <class P>
Status BasicMvccMemTable<P>::write(std::string_view key, std::optional<std::string_view> value,
                                   uint64_t txn_id) {
  const typename P::Prepared prepared = P::prepare(key);
  index_key(prepared, key);
  return chains_.write(
      P::write_lookup(prepared), [&] { return P::make(prepared); }, key.size(), value, txn_id);
}

template <class P>
void BasicMvccMemTable<P>::install(std::string_view key, std::optional<std::string_view> value,
                                   uint64_t txn_id, uint64_t commit_ts) {
  const typename P::Prepared prepared = P::prepare(key);
  index_key(prepared, key);
  chains_.install(
      P::write_lookup(prepared), [&] { return P::make(prepared); }, key.size(), value, txn_id,
      commit_ts);
}

template <class P>
std::optional<std::string> BasicMvccMemTable<P>::read(std::string_view key, uint64_t snapshot,
                                                      std::optional<uint64_t> own) const {
  std::optional<std::string> out;
  // The value is pinned only while the callback runs, so it is copied out here.
  chains_.read_with(P::lookup(key), snapshot, own, [&](std::string_view v) { out.emplace(v); });
  return out;
}

template <class P>
bool BasicMvccMemTable<P>::read_with(std::string_view key, uint64_t snapshot,
                                     std::optional<uint64_t> own,
                                     absl::FunctionRef<void(std::string_view)> fn) const {
  return chains_.read_with(P::lookup(key), snapshot, own, fn);
}

template <class P>
void BasicMvccMemTable<P>::commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys) {
  // Keys are stamped one by one, so a reader with a snapshot above commit_ts could see half a
  // commit. The caller must hold back such snapshots until this returns, as
  // MvccManager::commit_and_install does.
  for (const KeyBuffer& k : keys) chains_.commit_key(P::lookup(k.view()), txn_id, commit_ts);
}

template <class P>
void BasicMvccMemTable<P>::abort(uint64_t txn_id, const KeySet& keys) {
  for (const KeyBuffer& k : keys) chains_.abort_key(P::lookup(k.view()), txn_id);
}

template <class P>
void BasicMvccMemTable<P>::abort_all(uint64_t txn_id) {
  chains_.abort_all(txn_id);
}

template <class P>
uint64_t BasicMvccMemTable<P>::gc(uint64_t watermark) {
  std::vector<Key> keys = dirty_.take_for_gc();
  if (keys.empty()) return 0;
  uint64_t dropped = 0;
  // A key written several times may be listed more than once; its chain is pruned once.
  P::for_each_unique(keys,
                     [&](const auto& lookup) { dropped += chains_.prune_key(lookup, watermark); });
  chains_.reclaim();
  return dropped;
}

template <class P>
template <class F>
void BasicMvccMemTable<P>::visit_ordered(std::string_view start, F&& fn) const {
  // Needs an index: with kNone both pointers are null. fn runs inside the index visit and may then
  // take a chain shard, which is the documented lock order; it must not write to this memtable.
  if (deferred_) {
    deferred_->visit_from(start, [&](std::string_view k) { return fn(P::lookup(k), k); });
  } else {
    ordered_keys_->visit_from(P::order_start(start),
                              [&](const Key& k) { return fn(P::stored_lookup(k), P::bytes(k)); });
  }
}

template <class P>
ScanResult BasicMvccMemTable<P>::scan_range(std::string_view start, std::string_view end,
                                            uint64_t snapshot, std::optional<uint64_t> own) const {
  ScanResult out;
  if (inverted(start, end)) return out;
  if (mode_ == IndexMode::kNone) {
    chains_.for_each_visible(snapshot, own, [&](const Key& key, std::string_view v) {
      const std::string_view k = P::bytes(key);
      if (in_range(k, start, end)) out.emplace_back(k, v);
    });
    return out;
  }
  visit_ordered(start, [&](const auto& lookup, std::string_view k) {
    // Keys arrive in ascending order, so the first one at or past end finishes the walk. For "b"
    // to "d", "b" and "c" are collected and "d" stops it.
    if (!end.empty() && k >= end) return false;
    chains_.collect(lookup, k, snapshot, own, out);
    return true;
  });
  return out;
}

template <class P>
ScanResult BasicMvccMemTable<P>::scan_prefix(std::string_view prefix, uint64_t snapshot,
                                             std::optional<uint64_t> own) const {
  ScanResult out;
  out.reserve(64);
  if (mode_ == IndexMode::kNone) {
    chains_.for_each_visible(snapshot, own, [&](const Key& key, std::string_view v) {
      const std::string_view k = P::bytes(key);
      if (k.starts_with(prefix)) out.emplace_back(k, v);
    });
    return out;
  }
  visit_ordered(prefix, [&](const auto& lookup, std::string_view k) {
    // Keys sharing a prefix are adjacent in the index. For "ab" the walk takes "ab" and "abz" and
    // stops at "ac"; an empty prefix takes every key.
    if (!k.starts_with(prefix)) return false;
    chains_.collect(lookup, k, snapshot, own, out);
    return true;
  });
  return out;
}

// The member definitions live in this file alone, so a new key policy needs its own line here to
// link.
template class BasicMvccMemTable<PlainKeyPolicy>;
template class BasicMvccMemTable<ArenaKeyPolicy>;

}  // namespace lirndb_storage

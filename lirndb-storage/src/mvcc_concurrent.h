// Transactions in memory: the MVCC transaction manager with its
// serializability validation, and the two multi-version memtables.
//
// Timestamps are values of one logical counter per manager, starting at 1.
// A version committed at ts is visible to snapshots strictly above ts.
//
// Lock order (outermost first): the manager's commit section, then memtable
// index locks, then memtable shards, then the manager's table shards. No
// operation holds two shard locks of one map at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/hash/hash.h"
#include "lirndb-core/result.h"
#include "lirndb-core/sharded_map.h"
#include "lirndb-core/version_chain.h"
#include "lirndb-storage/src/deferred_index.h"
#include "lirndb-storage/src/key_buffer.h"

namespace lirndb_storage {

using lirndb_core::Status;
using lirndb_core::VersionChain;
using lirndb_core::VersionRecord;

// ===================================================================== SSI

// Bloom filter over keys. The bit array is allocated, all zero, on the first
// insert: ceil(expected_items * 9.6) bits rounded up to whole 64-bit words;
// the probe modulus is words * 64. Probe i of key k is
// ((h1 + i*h2) mod 2^64) mod m with h1 = SipHash-1-3 (zero keys) over the
// little-endian u64 length of k followed by k, and h2 = the early XXH3-64 of k.
// may_contain never answers false for an inserted key.
class SsiBloomFilter {
 public:
  static constexpr uint64_t kDefaultExpectedItems = 64;
  static constexpr uint32_t kDefaultNumHashes = 7;

  SsiBloomFilter() = default;
  SsiBloomFilter(uint64_t expected_items, uint32_t num_hashes)
      : expected_items_(expected_items), num_hashes_(num_hashes) {}

  void insert(std::string_view key);
  bool may_contain(std::string_view key) const;
  // As may_contain, with the key's probe_hashes computed by the caller.
  bool may_contain_hashed(uint64_t h1, uint64_t h2) const;

  // True when both filters have a bit array and one of the first
  // min(word counts) words shares a set bit.
  bool intersects(const SsiBloomFilter& other) const;

  bool has_bits() const { return bits_.has_value(); }
  size_t word_count() const { return bits_ ? bits_->size() : 0; }
  const std::vector<uint64_t>* words() const { return bits_ ? &*bits_ : nullptr; }
  uint64_t expected_items() const { return expected_items_; }
  uint32_t num_hashes() const { return num_hashes_; }

  // (h1, h2) of the probe sequence of key.
  static std::pair<uint64_t, uint64_t> probe_hashes(std::string_view key);
  // Number of words the filter allocates for expected_items (capped).
  static size_t words_for(uint64_t expected_items);

 private:
  std::optional<std::vector<uint64_t>> bits_;
  uint64_t expected_items_ = kDefaultExpectedItems;
  uint32_t num_hashes_ = kDefaultNumHashes;
};

// Transaction modes.
inline constexpr uint8_t kModeReadOnly = 0;
inline constexpr uint8_t kModeWriteOnly = 1;
inline constexpr uint8_t kModeReadWrite = 2;

// One running transaction. Copyable (deep copy).
struct MvccTransaction {
  SsiBloomFilter write_filter;
  SsiBloomFilter read_filter;
  KeySet write_set;
  KeySet read_set;
  uint64_t txn_id = 0;
  uint64_t start_ts = 0;  // snapshot: sees versions committed below it
  uint8_t mode = kModeReadWrite;
};

// The live record of one running transaction, shared between the manager's
// table and whoever looked it up (the durable layer keeps it per thread for
// reads, so that a get does not search the shared table).
//
// txn_id, mode and start_ts are fixed before the record is published and
// never change: reading them takes no lock. The read and write sets are
// guarded by the record's own mutex, so recording a key contends only with
// calls of the same transaction; a read-only or write-only transaction's
// reads take no lock at all. When the transaction leaves the table (commit,
// abort, or a begin that reuses its id) the record is finished: its sets move
// out and later recording does nothing.
//
// Lock order: a table shard may be held while taking the record's mutex,
// never the other way round.
class TxnRecord {
 public:
  TxnRecord(uint64_t txn_id, uint8_t mode);
  TxnRecord(const TxnRecord&) = delete;
  TxnRecord& operator=(const TxnRecord&) = delete;

  uint64_t txn_id() const { return t_.txn_id; }
  uint8_t mode() const { return t_.mode; }
  uint64_t start_ts() const { return t_.start_ts; }
  // True once the transaction has left the manager's table.
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // Recorded only for mode 2 and only for the first MvccManager::kMaxTrackedReads keys.
  void record_read(std::string_view key);
  void record_write(std::string_view key);
  // A deep copy of the transaction as it stands.
  MvccTransaction copy() const;

 private:
  friend class MvccManager;
  // Marks the record finished and moves its sets out.
  MvccTransaction finish();

  std::atomic<bool> finished_{false};
  mutable std::mutex mu_;
  // txn_id, start_ts and mode: written before publication only. The sets
  // and filters: guarded by mu_.
  MvccTransaction t_;
};

// A committed read-write transaction kept for the validation of later ones.
struct SsiHistoryEntry {
  uint64_t commit_ts = 0;
  SsiBloomFilter read_filter;
  SsiBloomFilter write_filter;
  KeySet read_set;
  KeySet write_set;
  // At its commit this transaction had read a key that a concurrent,
  // already committed transaction had overwritten. A later committer that
  // read what this one wrote would close a dangerous chain of two such
  // anti-dependencies and is refused.
  bool read_was_overwritten = false;
};

struct CommitInfo {
  uint64_t commit_ts = 0;
  KeySet write_set;  // what the memtable's commit needs
};

// The transaction table of one open storage.
//
// Serializability: read-write (mode 2) transactions that commit are
// serializable among themselves. Validation, timestamp assignment and the
// history insert form one critical section. Modes 0 and 1 are never
// validated and leave no history: their reads are not tracked.
//
// min_active_ts never exceeds the snapshot of a live transaction: begin
// registers the transaction and reads its snapshot under one shard lock.
class MvccManager {
 public:
  static constexpr uint64_t kDefaultMaxHistory = 1000;
  static constexpr size_t kMaxTrackedReads = 10000;
  static constexpr size_t kWriteSetCapacity = 32;
  static constexpr size_t kReadSetCapacity = 64;

  MvccManager() = default;
  MvccManager(const MvccManager&) = delete;
  MvccManager& operator=(const MvccManager&) = delete;

  // Registers txn_id (replacing any record under that id) with start_ts =
  // the next timestamp. Returns a copy of the record.
  MvccTransaction begin_with_mode(uint64_t txn_id, uint8_t mode);

  // Nothing happens for an id that is not active. Both look the record up
  // under a shared table lock; callers that hold the record use its own
  // record_read / record_write instead.
  void record_write(uint64_t txn_id, std::string_view key);
  // Recorded only for mode 2 and only for the first kMaxTrackedReads keys.
  void record_read(uint64_t txn_id, std::string_view key);

  // The live record of an active transaction, or null. The record stays
  // valid after the transaction ends; it is then finished().
  std::shared_ptr<TxnRecord> find(uint64_t txn_id) const;

  // True when t may commit against the current history. Reads history only.
  bool validate_ssi(const MvccTransaction& t) const;

  // Validates (mode 2), assigns the commit timestamp and retires the
  // transaction. Nothing when the id is not active or validation refused it;
  // the transaction is gone from the table either way, and on a refusal its
  // write set is moved into *rejected_write_set when given (so that the
  // caller can drop its pending versions). The timestamp is the next
  // snapshot at once: a transaction that begins before the caller has
  // installed the versions does not see them although its snapshot is above
  // commit_ts, and its validation does not count this transaction as
  // concurrent. Callers that can install at once use commit_and_install.
  std::optional<CommitInfo> commit(uint64_t txn_id, KeySet* rejected_write_set = nullptr);

  // As commit, and also runs install(commit_ts, write_set) inside the commit
  // section before the timestamp becomes the next snapshot: no transaction
  // can begin with a snapshot above commit_ts before install has returned.
  // install must not call back into this manager.
  using InstallFn = absl::FunctionRef<void(uint64_t, const KeySet&)>;
  std::optional<CommitInfo> commit_and_install(uint64_t txn_id, InstallFn install,
                                               KeySet* rejected_write_set = nullptr);

  // Removes txn_id from the table and recomputes min_active_ts. Returns its
  // write set, or nothing when it was not active.
  std::optional<KeySet> abort(uint64_t txn_id);

  void update_min_active_ts();

  // Takes one timestamp (recovery applies all replayed data under one).
  uint64_t allocate_ts();

  // Caps snapshots at *ceiling: transactions begun from now on start at
  // min(next timestamp, *ceiling), and min_active_ts never passes it. The
  // durable layer points it at the lowest commit timestamp whose versions are
  // not yet installed (registered from commit_and_install's install, so it is
  // in place before the timestamp becomes the next one). Set before use;
  // nullptr means no cap.
  void set_snapshot_ceiling(const std::atomic<uint64_t>* ceiling) { ceiling_ = ceiling; }

  std::optional<uint64_t> start_ts_of(uint64_t txn_id) const;
  std::optional<MvccTransaction> transaction(uint64_t txn_id) const;
  bool is_active(uint64_t txn_id) const { return active_.contains(txn_id); }
  size_t active_count() const { return active_.size(); }
  size_t history_count() const { return history_.size(); }
  uint64_t next_ts() const { return next_ts_.load(std::memory_order_acquire); }
  uint64_t min_active_ts() const { return min_active_ts_.load(std::memory_order_acquire); }
  uint64_t max_history() const { return max_history_; }

 private:
  std::optional<CommitInfo> commit_impl(uint64_t txn_id, const InstallFn* install,
                                        KeySet* rejected_write_set);
  // Validation of t against history; sets *read_was_overwritten.
  bool check_locked(const MvccTransaction& t, bool* read_was_overwritten) const;

  using TxnMap = lirndb_core::ShardedMap<uint64_t, std::shared_ptr<TxnRecord>>;
  using HistoryMap = lirndb_core::ShardedMap<uint64_t, SsiHistoryEntry>;

  TxnMap active_;
  HistoryMap history_;
  std::atomic<uint64_t> next_ts_{1};
  std::atomic<uint64_t> min_active_ts_{0};
  const uint64_t max_history_ = kDefaultMaxHistory;
  // The next timestamp, capped by ceiling_ (read after next_ts_).
  uint64_t snapshot_ts() const;
  const std::atomic<uint64_t>* ceiling_ = nullptr;
  // The commit section: validation, timestamp assignment, history upkeep.
  std::mutex commit_mu_;
  size_t history_size_ = 0;  // guarded by commit_mu_
};

// ================================================================ memtables

// (key, value) pairs returned by scans; copies.
using ScanResult = std::vector<std::pair<std::string, std::string>>;

// Keys written since the last garbage collection, in four epoch slots.
template <class Key>
class BasicEpochDirtyList {
 public:
  static constexpr size_t kSlots = 4;

  void record(Key key) {
    Slot& s = slots_[epoch_.load(std::memory_order_acquire) % kSlots];
    std::lock_guard lock(s.mu);
    s.keys.push_back(std::move(key));
  }
  // Advances the epoch and takes the keys of the slot it left.
  std::vector<Key> take_for_gc() {
    Slot& s = slots_[epoch_.fetch_add(1, std::memory_order_acq_rel) % kSlots];
    std::vector<Key> out;
    std::lock_guard lock(s.mu);
    out.swap(s.keys);
    return out;
  }
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::mutex mu;
    std::vector<Key> keys;
  };
  std::array<Slot, kSlots> slots_;
  std::atomic<uint64_t> epoch_{0};
};

using EpochDirtyList = BasicEpochDirtyList<std::string>;

// An ordered set of keys under one reader-writer lock; keys are never
// removed. Serves as the optional ordered key index of both memtables.
template <class Key>
class OrderedKeySet {
 public:
  void insert(Key key) {
    std::unique_lock lock(mu_);
    keys_.insert(std::move(key));
  }
  // fn(const Key&) for keys >= start, ascending, until fn returns false;
  // runs under the read lock.
  template <class Q, class F>
  void visit_from(const Q& start, F&& fn) const {
    std::shared_lock lock(mu_);
    for (auto it = keys_.lower_bound(start); it != keys_.end(); ++it) {
      if (!fn(*it)) break;
    }
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return keys_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::set<Key, std::less<>> keys_;
};

namespace detail {

// The version chains of a memtable and the operations both kinds share.
// Key is the stored key type, Hash/Eq the map's hasher and equality; lookups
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

  template <class Q>
  std::optional<std::string> read(const Q& lookup, uint64_t snapshot,
                                  std::optional<uint64_t> own) const {
    std::optional<std::string> out;
    chains_.with_read(lookup, [&](const VersionChain& c) {
      if (const std::string* v = c.visible_value(snapshot, own)) out.emplace(*v);
    });
    return out;
  }

  // Appends (key_bytes, visible value) to out when something is visible.
  template <class Q>
  void collect(const Q& lookup, std::string_view key_bytes, uint64_t snapshot,
               std::optional<uint64_t> own, ScanResult& out) const {
    chains_.with_read(lookup, [&](const VersionChain& c) {
      if (const std::string* v = c.visible_value(snapshot, own)) out.emplace_back(key_bytes, *v);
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

struct StringKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const { return absl::Hash<std::string_view>{}(k); }
};
struct StringKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace detail

// The plain memtable: keys as byte strings, optionally ordered.
//
// Visibility: a transaction sees its own pending version first, else the
// newest committed version with commit_ts below its snapshot; another
// transaction's pending version is never visible; tombstones read as absent.
// Range scans include start and exclude end (empty end = no bound); an end at
// or before start gives nothing.
class MvccMemTable {
 public:
  enum class IndexMode { kNone, kDeferred, kOrderedSet };

  // ordered=false: no index; ordered and deferred: DeferredSortedIndex;
  // ordered, not deferred: an ordered key set.
  static std::unique_ptr<MvccMemTable> with_index_mode(bool ordered, bool deferred);
  explicit MvccMemTable(IndexMode mode);

  Status write(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id);
  std::optional<std::string> read(std::string_view key, uint64_t snapshot,
                                  std::optional<uint64_t> own) const;
  void commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys);
  // Drops txn's pending versions of the given keys (its write set).
  void abort(uint64_t txn_id, const KeySet& keys);
  // Drops txn's pending versions wherever they are (walks every chain).
  void abort_all(uint64_t txn_id);
  // Prunes the chains of the keys written since the previous call.
  uint64_t gc(uint64_t watermark);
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
  // fn(std::string_view key) for the indexed keys >= start, ascending, until
  // fn returns false.
  template <class F>
  void visit_ordered(std::string_view start, F&& fn) const;

  using Chains = detail::ChainTable<std::string, detail::StringKeyHash, detail::StringKeyEq>;
  const IndexMode mode_;
  Chains chains_;
  std::unique_ptr<DeferredSortedIndex> deferred_;
  std::unique_ptr<OrderedKeySet<std::string>> ordered_keys_;
  EpochDirtyList dirty_;
};

namespace detail {
struct InlineKey {
  uint8_t len = 0;
  std::array<char, 24> data{};
};
}  // namespace detail

// A key with its 64-bit FNV-1a hash computed once. Keys of up to 24 bytes are
// stored inline, longer ones in a heap buffer of their own. Equal when the
// hashes and the bytes are equal; ordered by the bytes (unsigned, a proper
// prefix first).
class ArenaKeyHandle {
 public:
  static constexpr size_t kInlineBytes = 24;

  ArenaKeyHandle() : ArenaKeyHandle(std::string_view{}) {}
  explicit ArenaKeyHandle(std::string_view key);

  std::string_view bytes() const;
  uint64_t hash() const { return hash_; }
  bool is_inline() const { return std::holds_alternative<Inline>(bytes_); }
  size_t size() const { return bytes().size(); }

  friend bool operator==(const ArenaKeyHandle& a, const ArenaKeyHandle& b) {
    return a.hash_ == b.hash_ && a.bytes() == b.bytes();
  }
  friend auto operator<=>(const ArenaKeyHandle& a, const ArenaKeyHandle& b) {
    return a.bytes() <=> b.bytes();
  }

  // For tests of hash collisions: a handle with a chosen hash.
  static ArenaKeyHandle with_hash_for_testing(std::string_view key, uint64_t hash);

 private:
  using Inline = detail::InlineKey;
  std::variant<Inline, std::vector<uint8_t>> bytes_;
  uint64_t hash_ = 0;
};

// A key to look a handle up by, without copying its bytes: the bytes and the
// handle's hash of them. Valid while the viewed bytes are.
struct ArenaKeyProbe {
  explicit ArenaKeyProbe(std::string_view key);
  std::string_view bytes;
  uint64_t hash;
};

// Feeds only the stored hash to the map's hasher.
struct ArenaKeyHandleHash {
  using is_transparent = void;
  size_t operator()(const ArenaKeyHandle& h) const { return absl::HashOf(h.hash()); }
  size_t operator()(const ArenaKeyProbe& p) const { return absl::HashOf(p.hash); }
};

// Equality of handles, and of a handle and a probe (hashes and bytes).
struct ArenaKeyHandleEq {
  using is_transparent = void;
  bool operator()(const ArenaKeyHandle& a, const ArenaKeyHandle& b) const { return a == b; }
  bool operator()(const ArenaKeyHandle& a, const ArenaKeyProbe& b) const {
    return a.hash() == b.hash && a.bytes() == b.bytes;
  }
  bool operator()(const ArenaKeyProbe& a, const ArenaKeyHandle& b) const { return (*this)(b, a); }
};

class ArenaEpochDirtyList : public BasicEpochDirtyList<ArenaKeyHandle> {
 public:
  void record_version(ArenaKeyHandle h) { record(std::move(h)); }
};

// The arena memtable: the same versions and rules as MvccMemTable with keys as
// ArenaKeyHandle; optionally ordered by a key set, else scans visit every key
// and return them in map order.
class ArenaMvccMemTable {
 public:
  static std::unique_ptr<ArenaMvccMemTable> with_ordered_index(bool ordered);
  explicit ArenaMvccMemTable(bool ordered);

  Status write(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id);
  std::optional<std::string> read(std::string_view key, uint64_t snapshot,
                                  std::optional<uint64_t> own) const;
  void commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys);
  void abort(uint64_t txn_id, const KeySet& keys);
  void abort_all(uint64_t txn_id);
  uint64_t gc(uint64_t watermark);
  ScanResult scan_range(std::string_view start, std::string_view end, uint64_t snapshot,
                        std::optional<uint64_t> own) const;
  ScanResult scan_prefix(std::string_view prefix, uint64_t snapshot,
                         std::optional<uint64_t> own) const;

  uint64_t size_bytes() const { return chains_.size_bytes(); }
  size_t key_count() const { return chains_.key_count(); }
  bool is_ordered() const { return ordered_keys_ != nullptr; }

 private:
  using Chains = detail::ChainTable<ArenaKeyHandle, ArenaKeyHandleHash, ArenaKeyHandleEq>;
  Chains chains_;
  std::unique_ptr<OrderedKeySet<ArenaKeyHandle>> ordered_keys_;
  ArenaEpochDirtyList dirty_;
};

// The storage's one memtable: either kind, with every operation dispatched.
class MemTableKind {
  // Calls f on the held table (non-const: the pointer's constness does not
  // reach the table).
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& p) -> decltype(auto) { return f(*p); }, table_);
  }

 public:
  explicit MemTableKind(std::unique_ptr<MvccMemTable> t) : table_(std::move(t)) {}
  explicit MemTableKind(std::unique_ptr<ArenaMvccMemTable> t) : table_(std::move(t)) {}

  Status write(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id) {
    return visit([&](auto& t) { return t.write(key, value, txn_id); });
  }
  std::optional<std::string> read(std::string_view key, uint64_t snapshot,
                                  std::optional<uint64_t> own) const {
    return visit([&](auto& t) { return t.read(key, snapshot, own); });
  }
  void commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys) {
    visit([&](auto& t) { t.commit(txn_id, commit_ts, keys); });
  }
  void abort(uint64_t txn_id, const KeySet& keys) {
    visit([&](auto& t) { t.abort(txn_id, keys); });
  }
  void abort_all(uint64_t txn_id) {
    visit([&](auto& t) { t.abort_all(txn_id); });
  }
  uint64_t gc(uint64_t watermark) {
    return visit([&](auto& t) { return t.gc(watermark); });
  }
  // The own transaction is always txn_id.
  ScanResult scan_range(std::string_view start, std::string_view end, uint64_t snapshot,
                        uint64_t txn_id) const {
    return visit([&](auto& t) { return t.scan_range(start, end, snapshot, txn_id); });
  }
  ScanResult scan_prefix(std::string_view prefix, uint64_t snapshot, uint64_t txn_id) const {
    return visit([&](auto& t) { return t.scan_prefix(prefix, snapshot, txn_id); });
  }
  uint64_t size_bytes() const {
    return visit([](auto& t) { return t.size_bytes(); });
  }
  bool is_ordered() const {
    return visit([](auto& t) { return t.is_ordered(); });
  }

  MvccMemTable* plain() {
    auto* p = std::get_if<std::unique_ptr<MvccMemTable>>(&table_);
    return p ? p->get() : nullptr;
  }
  ArenaMvccMemTable* arena() {
    auto* p = std::get_if<std::unique_ptr<ArenaMvccMemTable>>(&table_);
    return p ? p->get() : nullptr;
  }

 private:
  std::variant<std::unique_ptr<MvccMemTable>, std::unique_ptr<ArenaMvccMemTable>> table_;
};

}  // namespace lirndb_storage

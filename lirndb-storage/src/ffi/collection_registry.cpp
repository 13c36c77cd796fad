#include "lirndb-storage/src/ffi/collection_registry.h"

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "lirndb-storage/src/ffi/collection_records.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"
#include "lirndb-storage/src/ffi/keyspace.h"

namespace lirndb_storage::ffi {

namespace {

using RegistryKey = std::tuple<std::string, std::string, std::string>;  // dir, ns, name
using RegistryKeyView = std::tuple<std::string_view, std::string_view, std::string_view>;

// Orders stored keys and lookup views alike, so a lookup builds no strings.
// Compares views on both sides: a tuple of strings has no portable `<`
// against a tuple of string views.
struct RegistryKeyLess {
  using is_transparent = void;
  static RegistryKeyView view(const RegistryKey& k) {
    return {std::get<0>(k), std::get<1>(k), std::get<2>(k)};
  }
  static const RegistryKeyView& view(const RegistryKeyView& k) { return k; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};

// The collections of one database in multi-process mode whose entries its
// log follower hands other processes' writes to, found by the keys of their
// vector records ("{ns}/collections/{name}/vectors_bin/" and the id) and of
// their configuration record. The follower calls hand_over under its own
// lock, so mu_ is held only to look keys up and mark the entries' writes
// (their mutex nested inside), never while calling anything else.
class CollectionFeed {
 public:
  // From now on writes to the collection go to `to` (replacing an entry
  // made before).
  void watch(std::string vectors_prefix, std::string config_key,
             const std::shared_ptr<ElsewhereWrites>& to) {
    lirndb_core::MutexLock g(mu_);
    by_vectors_prefix_[std::move(vectors_prefix)] = to;
    by_config_key_[std::move(config_key)] = to;
  }

  void hand_over(std::span<const ElsewhereWrite> writes) {
    lirndb_core::MutexLock g(mu_);
    if (by_vectors_prefix_.empty()) return;
    for (const ElsewhereWrite& w : writes) {
      const std::string_view key = w.key;
      // A vector record added or replaced is taken in by its key; a deleted
      // one has the entry filled again.
      if (key.size() > keyspace::kDocIdHexDigits &&
          mark(by_vectors_prefix_, key.substr(0, key.size() - keyspace::kDocIdHexDigits),
               w.deleted ? nullptr : &w.key)) {
        continue;
      }
      (void)mark(by_config_key_, key, nullptr);
    }
  }

 private:
  using Watches = absl::flat_hash_map<std::string, std::weak_ptr<ElsewhereWrites>>;

  // Hands `vector_key` (null: a refill) to the writes watched under
  // `watched`; false when none are. An entry that is gone is forgotten.
  static bool mark(Watches& watches, std::string_view watched, const std::string* vector_key) {
    // This abseil's string_view is its own type, not std's.
    auto it = watches.find(absl::string_view(watched.data(), watched.size()));
    if (it == watches.end()) return false;
    std::shared_ptr<ElsewhereWrites> e = it->second.lock();
    if (!e) {
      watches.erase(it);
      return false;
    }
    lirndb_core::MutexLock g(e->mu);
    if (vector_key == nullptr) {
      e->refill = true;
      e->vector_keys.clear();
    } else if (!e->refill) {
      e->vector_keys.insert(*vector_key);
    }
    e->waiting.store(true, std::memory_order_release);
    return true;
  }

  lirndb_core::Mutex mu_;
  Watches by_vectors_prefix_ ABSL_GUARDED_BY(mu_);
  Watches by_config_key_ ABSL_GUARDED_BY(mu_);
};

struct Registry {
  lirndb_core::Mutex mu;
  std::map<RegistryKey, std::shared_ptr<CollectionIndex>, RegistryKeyLess> entries
      ABSL_GUARDED_BY(mu);
  // The feed of each database in multi-process mode; the database's log
  // follower owns it, so one that is gone has closed.
  std::map<const Database*, std::weak_ptr<CollectionFeed>> feeds ABSL_GUARDED_BY(mu);
};

// Destroyed at exit, releasing the indexes still filed (their node lists
// live in mapped slabs that a leak checker does not scan).
Registry& registry() {
  static Registry r;
  return r;
}

// Fills a fresh entry's index from the collection's vector records, in one
// bulk insert. Records of another dimension, and keys that are not a
// document id, are left out. False when the records could not be read.
bool fill_from_records(Database& db, std::string_view ns, std::string_view name,
                       CollectionIndex& entry) {
  const std::string prefix = keyspace::collection_vectors_bin_prefix(ns, name);
  std::vector<DocId> ids;
  std::vector<float> floats;
  auto read = run_read(db, [&](ImplicitTxn& txn) -> lirndb_core::Status {
    LIRNDB_ASSIGN_OR_RETURN(KvPairs pairs, txn.scan(prefix));
    ids.reserve(pairs.size());
    floats.reserve(pairs.size() * entry.dimension);
    for (auto& [key, value] : pairs) {
      auto rest = keyspace::remainder(key, prefix);
      if (!rest) continue;
      std::optional<DocId> id = parse_doc_id_hex(*rest);
      if (!id) continue;
      const size_t at = floats.size();
      floats.resize(at + entry.dimension);
      if (!decode_vector_binary(value, entry.dimension, floats.data() + at)) {
        floats.resize(at);
        continue;
      }
      ids.push_back(*id);
      std::string().swap(value);  // the copy is in `floats` now
    }
    return lirndb_core::OkStatus();
  });
  if (!read.ok()) return false;
  if (!ids.empty()) {
    (void)entry.index->insert_batch_contiguous(std::span<const DocId>(ids),
                                               std::span<const float>(floats), entry.dimension);
  }
  return true;
}

// Brings the vector records other processes added or replaced since the
// entry last took them in into its index, as they stand at a snapshot taken
// now (so a key written twice is inserted once, at its last value). False
// when the entry must be made again instead: a record was deleted or
// rewritten in a way an insert cannot follow. A read that fails keeps the
// keys for the next call.
bool take_in_elsewhere(Database& db, std::string_view ns, std::string_view name,
                       CollectionIndex& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(entry.build_mu) {
  ElsewhereWrites& w = *entry.elsewhere;
  absl::flat_hash_set<std::string> keys;
  {
    lirndb_core::MutexLock g(w.mu);
    if (w.refill) return false;
    keys.swap(w.vector_keys);
    w.waiting.store(false, std::memory_order_relaxed);
  }
  if (keys.empty()) return true;
  const std::string prefix = keyspace::collection_vectors_bin_prefix(ns, name);
  std::vector<DocId> ids;
  std::vector<float> floats;
  bool refill = false;
  auto read = run_read(db, [&](ImplicitTxn& txn) -> lirndb_core::Status {
    ids.reserve(keys.size());
    floats.reserve(keys.size() * entry.dimension);
    for (const std::string& key : keys) {
      auto rest = keyspace::remainder(key, prefix);
      std::optional<DocId> id = rest ? parse_doc_id_hex(*rest) : std::nullopt;
      if (!id) continue;
      LIRNDB_ASSIGN_OR_RETURN(std::optional<std::string> value, txn.get(key));
      // Deleted since: the deletion has asked for the entry to be made again.
      if (!value) continue;
      const size_t at = floats.size();
      floats.resize(at + entry.dimension);
      if (!decode_vector_binary(*value, entry.dimension, floats.data() + at)) {
        // Another dimension: the index must lose the document, and only a
        // new fill (which leaves such records out) can do that.
        refill = true;
        break;
      }
      ids.push_back(*id);
    }
    return lirndb_core::OkStatus();
  });
  if (!read.ok()) {
    lirndb_core::MutexLock g(w.mu);
    if (!w.refill) w.vector_keys.merge(keys);
    w.waiting.store(true, std::memory_order_relaxed);
    return true;
  }
  if (refill) return false;
  if (!ids.empty()) {
    (void)entry.index->insert_batch_contiguous(std::span<const DocId>(ids),
                                               std::span<const float>(floats), entry.dimension);
  }
  return true;
}

// The collection's entry as the registry holds it, made (and watched for
// other processes' writes) when absent, left by a closed database, or
// stale.
std::shared_ptr<CollectionIndex> find_or_make_entry(const std::shared_ptr<Database>& db,
                                                    const std::string& dir, std::string_view ns,
                                                    std::string_view name, uint64_t dimension,
                                                    lirndb_index::DistanceMetric metric) {
  Registry& r = registry();
  lirndb_core::MutexLock g(r.mu);
  auto it = r.entries.find(RegistryKeyView(dir, ns, name));
  if (it != r.entries.end() && !it->second->owner.expired() &&
      !it->second->stale.load(std::memory_order_acquire)) {
    return it->second;
  }
  auto entry = std::make_shared<CollectionIndex>();
  entry->index =
      std::make_shared<lirndb_index::HnswIndex>(dimension, collection_index_config(metric));
  entry->dimension = dimension;
  entry->metric = static_cast<uint8_t>(metric);
  entry->owner = db;
  // Watched before any fill of it can begin, so a write applied after that
  // fill's snapshot is handed to it.
  if (auto feed = r.feeds.find(db.get()); feed != r.feeds.end()) {
    if (std::shared_ptr<CollectionFeed> f = feed->second.lock()) {
      f->watch(keyspace::collection_vectors_bin_prefix(ns, name),
               keyspace::collection_config_key(ns, name), entry->elsewhere);
    }
  }
  if (it != r.entries.end()) {
    it->second = entry;
  } else {
    r.entries.emplace(RegistryKey(dir, ns, name), entry);
  }
  return entry;
}

// An entry holds what its owner's log follower handed it: every commit up to
// where that follower has read the shared log. Another handle of the
// directory in this process reads the log through a follower of its own,
// which may be further on (it read the other processes' writes and kept
// them from the entry): the owner's follower reads on to the log's end
// first, so the entry holds every commit the caller's snapshot can see.
// False when the owner is gone or cannot read (the entry is then made
// again for `db`).
bool owner_caught_up(const std::shared_ptr<Database>& db, const CollectionIndex& entry) {
  // The same owner, told without touching either reference count.
  if (!entry.owner.owner_before(db) && !db.owner_before(entry.owner)) return true;
  std::shared_ptr<Database> owner = entry.owner.lock();
  return owner && owner->catch_up_elsewhere().ok();
}

}  // namespace

void follow_collections_elsewhere(const std::shared_ptr<Database>& db) {
  if (!db->concurrent()) return;
  auto feed = std::make_shared<CollectionFeed>();
  db->observe_elsewhere_writes(
      [feed](std::span<const ElsewhereWrite> writes) { feed->hand_over(writes); });
  Registry& r = registry();
  lirndb_core::MutexLock g(r.mu);
  std::erase_if(r.feeds, [](const auto& f) { return f.second.expired(); });
  r.feeds[db.get()] = feed;
}

std::string canonical_database_dir(const Database& db) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(db.path(), ec);
  if (ec) {
    p = std::filesystem::absolute(db.path(), ec);
    if (ec) p = db.path();
    p = p.lexically_normal();
  }
  return p.string();
}

std::shared_ptr<CollectionIndex> ensure_collection_index(const std::shared_ptr<Database>& db,
                                                         std::string_view ns, std::string_view name,
                                                         uint64_t dimension,
                                                         lirndb_index::DistanceMetric metric) {
  const std::string dir = canonical_database_dir(*db);
  for (;;) {
    std::shared_ptr<CollectionIndex> entry =
        find_or_make_entry(db, dir, ns, name, dimension, metric);
    if (!owner_caught_up(db, *entry)) {
      entry->stale.store(true, std::memory_order_release);
      continue;
    }
    lirndb_core::MutexLock g(entry->build_mu);
    if (!entry->built) entry->built = fill_from_records(*db, ns, name, *entry);
    if (entry->elsewhere->waiting.load(std::memory_order_acquire) &&
        !take_in_elsewhere(*db, ns, name, *entry)) {
      entry->stale.store(true, std::memory_order_release);
    }
    if (!entry->stale.load(std::memory_order_acquire)) return entry;
  }
}

void drop_collection_index(const Database& db, std::string_view ns, std::string_view name) {
  const std::string dir = canonical_database_dir(db);
  std::shared_ptr<CollectionIndex> dropped;  // released after the unlock
  Registry& r = registry();
  lirndb_core::MutexLock g(r.mu);
  auto it = r.entries.find(RegistryKeyView(dir, ns, name));
  if (it == r.entries.end()) return;
  dropped = std::move(it->second);
  r.entries.erase(it);
}

void drop_namespace_collection_indexes(const std::string& dir, std::string_view ns) noexcept {
  // Released after the unlock. Nodes moved from map to map: no allocation.
  decltype(Registry::entries) dropped;
  Registry& r = registry();
  lirndb_core::MutexLock g(r.mu);
  auto it = r.entries.lower_bound(RegistryKeyView(dir, ns, std::string_view()));
  while (it != r.entries.end() && std::get<0>(it->first) == dir && std::get<1>(it->first) == ns) {
    dropped.insert(r.entries.extract(it++));
  }
}

size_t CollectionRegistryView::entry_count() {
  Registry& r = registry();
  lirndb_core::MutexLock g(r.mu);
  return r.entries.size();
}

}  // namespace lirndb_storage::ffi

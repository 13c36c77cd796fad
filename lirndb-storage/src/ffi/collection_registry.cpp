#include "lirndb-storage/src/ffi/collection_registry.h"

#include <filesystem>
#include <map>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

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

struct Registry {
  lirndb_core::Mutex mu;
  std::map<RegistryKey, std::shared_ptr<CollectionIndex>, RegistryKeyLess> entries
      ABSL_GUARDED_BY(mu);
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

}  // namespace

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
  std::shared_ptr<CollectionIndex> entry;
  {
    Registry& r = registry();
    lirndb_core::MutexLock g(r.mu);
    auto it = r.entries.find(RegistryKeyView(dir, ns, name));
    if (it != r.entries.end() && !it->second->owner.expired()) {
      entry = it->second;
    } else {
      entry = std::make_shared<CollectionIndex>();
      entry->index =
          std::make_shared<lirndb_index::HnswIndex>(dimension, collection_index_config(metric));
      entry->dimension = dimension;
      entry->metric = static_cast<uint8_t>(metric);
      entry->owner = db;
      if (it != r.entries.end()) {
        it->second = entry;
      } else {
        r.entries.emplace(RegistryKey(dir, ns, name), entry);
      }
    }
  }
  lirndb_core::MutexLock g(entry->build_mu);
  if (!entry->built) entry->built = fill_from_records(*db, ns, name, *entry);
  return entry;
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

void drop_namespace_collection_indexes(const Database& db, std::string_view ns) {
  const std::string dir = canonical_database_dir(db);
  std::vector<std::shared_ptr<CollectionIndex>> dropped;  // released after the unlock
  Registry& r = registry();
  lirndb_core::MutexLock g(r.mu);
  auto it = r.entries.lower_bound(RegistryKeyView(dir, ns, std::string_view()));
  while (it != r.entries.end() && std::get<0>(it->first) == dir && std::get<1>(it->first) == ns) {
    dropped.push_back(std::move(it->second));
    it = r.entries.erase(it);
  }
}

size_t collection_index_count() {
  Registry& r = registry();
  lirndb_core::MutexLock g(r.mu);
  return r.entries.size();
}

}  // namespace lirndb_storage::ffi

// COLLECTION_INDEXES: the process-wide registry of the in-memory HNSW index
// of each vector collection, keyed by (canonical database directory,
// namespace, collection name) as three separate fields, so two databases of
// one process never share an index and no two (namespace, name) pairs
// collide.
//
// An entry belongs to the open Database it was made for. The first call on
// a collection after an open (no entry, or one left behind by a database
// that has since been closed) makes a fresh entry and fills its index from
// the stored vector records in one bulk insert, so searches find what was
// stored before a restart. The entry's dimension and metric are fixed when
// it is made; a later create with other values rewrites only the record.
//
// Multi-process mode: the records other processes write reach the entries
// of this process too. The database's log follower hands the keys of the
// vector and configuration records it applies to the entry they belong to
// (keys only, under small locks of their own: the follower's lock is held);
// the next call on the collection brings them in before it uses the index:
// a vector record added or replaced is inserted as it now stands, and a
// deleted one, or a configuration record written or deleted, has the entry
// made again and filled from the records, with the configuration the call
// read (as a create of this process makes it). Every handle of the
// directory in this process shares the entry; only the follower of the one
// it was made for (its owner) feeds it, and a call through another handle
// first has that follower read the log on to its end. So a call answers
// from an index holding every document committed before its transaction
// began, whichever handle it comes through.
//
// Thread-safety: every function may be called from any thread. The registry
// mutex guards the map only (look-up, creation, removal); an index is built
// outside it, once per entry, under the entry's own build mutex, and every
// caller uses the index through its own shared reference after unlocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "lirndb-core/mutex.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-storage/src/database.h"

namespace lirndb_storage::ffi {

// What other processes wrote to a collection since its index last took it
// in (multi-process mode), gathered by the database's log follower.
struct ElsewhereWrites {
  lirndb_core::Mutex mu;
  // Keys of the vector records added or replaced.
  absl::flat_hash_set<std::string> vector_keys ABSL_GUARDED_BY(mu);
  // A vector record was deleted, or the configuration record written or
  // deleted: the index is to be filled again from the records.
  bool refill ABSL_GUARDED_BY(mu) = false;
  // Either of the above waits; every call reads it, without the mutex.
  std::atomic<bool> waiting{false};
};

struct CollectionIndex {
  std::shared_ptr<lirndb_index::HnswIndex> index;
  uint64_t dimension = 0;  // the dimension the index was created with
  uint8_t metric = 0;      // the metric byte it was created with (as a DistanceMetric)

  // The database the entry was made for; an entry whose database is gone is
  // replaced on the next look-up.
  std::weak_ptr<Database> owner;
  lirndb_core::Mutex build_mu;
  // The stored records are in the index.
  bool built ABSL_GUARDED_BY(build_mu) = false;
  // Shared with the follower of the owner's log, which outlives no entry.
  std::shared_ptr<ElsewhereWrites> elsewhere = std::make_shared<ElsewhereWrites>();
  // Another process rewrote the collection: the next look-up makes the
  // entry again.
  std::atomic<bool> stale{false};
};

// The configuration of every collection index: M 32, M0 64, ef_construction
// 256, ef_search 500, level multiplier 1/ln 32, F32, PQ off. Inline, so a
// benchmark can build an HnswIndex with exactly these parameters.
inline lirndb_index::HnswConfig collection_index_config(lirndb_index::DistanceMetric metric) {
  lirndb_index::HnswConfig c;
  c.max_connections = 32;
  c.max_connections_layer0 = 64;
  c.ef_construction = 256;
  c.ef_search = 500;
  c.level_multiplier = lirndb_index::kDefaultLevelMultiplier;
  c.metric = metric;
  c.precision = lirndb_index::Precision::F32;
  c.rng_config = lirndb_index::RngOptimizationConfig{};
  c.rng_config.flag_1 = true;
  c.rng_config.flag_2 = true;
  c.rng_config.flag_3 = true;
  c.rng_config.normalize_vectors = true;
  c.rng_config.flag_5 = false;
  c.rng_config.flag_6 = false;
  c.rng_config.enable_pq = false;
  c.rng_config.pq_segments = 8;
  c.rng_config.pq_bits = 8;
  c.rng_config.pq_train_threshold = 50000;
  return c;
}

// The directory a database's entries are filed under: the canonical form of
// its path (the absolute, lexically normal form if that cannot be resolved).
std::string canonical_database_dir(const Database& db);

// Multi-process mode: has db's log follower hand what other processes write
// to the collections of db's entries to those entries. Call once, as db is
// opened, before any collection call on it. Does nothing for an exclusive
// open.
void follow_collections_elsewhere(const std::shared_ptr<Database>& db);

// The collection's entry, made if absent (or stale) with this dimension and
// metric and filled from the stored vector records before it is returned,
// with what other processes wrote to it since brought in (see above). A
// fill whose read fails leaves the entry unbuilt, to be filled by the next
// call; the entry is returned all the same.
std::shared_ptr<CollectionIndex> ensure_collection_index(const std::shared_ptr<Database>& db,
                                                         std::string_view ns, std::string_view name,
                                                         uint64_t dimension,
                                                         lirndb_index::DistanceMetric metric);

// Drops the collection's entry, if any (a running call keeps its own
// reference). Call after the deletion has committed.
void drop_collection_index(const Database& db, std::string_view ns, std::string_view name);

// Drops every entry of (dir, ns), dir being canonical_database_dir() of the
// database. lirndb_namespace_delete calls this after its deletion commits,
// so a namespace created again shows no stale search hits; it allocates
// nothing and never throws, so a committed deletion is never reported as
// failed.
void drop_namespace_collection_indexes(const std::string& dir, std::string_view ns) noexcept;

// What only tests read of the registry (tests/ffi/collection_registry_peer.h).
class CollectionRegistryView {
 private:
  friend class CollectionRegistryPeer;
  // Number of entries (all databases).
  static size_t entry_count();
};

}  // namespace lirndb_storage::ffi

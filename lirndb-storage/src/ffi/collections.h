// Vector collections: create, list, count, delete and the inserts, over a
// Database and the collection index registry. The exports in
// collection_exports.cpp check the host's pointers and texts and call these.
//
// Each call runs its own implicit transactions (collection_records.h has the
// record layouts). An insert commits its records first and only then hands
// the vectors to the collection's index, so the index never holds a
// document whose records were not committed.
//
// Thread-safety: any thread; concurrent calls on one collection share its
// index, which serialises its own inserts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lirndb-storage/src/database.h"

namespace lirndb_storage::ffi {

// A collection name the calls that write accept: one without '/', whose
// records would lie inside another collection's key range (and whose
// registry key "{ns}/{name}" another namespace's collection shares).
bool collection_name_is_valid(std::string_view name);

// A namespace the collection calls accept: one whose keys "{ns}/…" lie
// under no reserved prefix (keyspace::is_reserved_namespace_text), where
// the documents would share keys with graph, cache, trace or settings
// records.
bool collection_namespace_is_valid(std::string_view ns);

// Writes the configuration record and makes the registry entry. Refuses
// (false) an invalid name and a dimension of 0 or above
// HnswIndex::kMaxDimension, for which no insert could succeed.
bool collection_create(const std::shared_ptr<Database>& db, std::string_view ns,
                       std::string_view name, uint64_t dimension, uint8_t metric);

// The namespace's collection names as a JSON array of strings, in scan
// order; nullopt when the scan fails.
std::optional<std::string> collection_list(Database& db, std::string_view ns);

// Number of metadata records; nullopt when the scan fails.
std::optional<int64_t> collection_count(Database& db, std::string_view ns, std::string_view name);

// Deletes the configuration, vector and metadata records in one transaction
// and, once that has committed, the registry entry. False for an invalid
// name and when the commit fails (the entry then stays).
bool collection_delete(Database& db, std::string_view ns, std::string_view name);

// One document. `metadata` may be null; `vector` need not be aligned for
// float (the inserts copy a buffer that is not). False on an invalid name, a
// dimension that differs from the configured one, a failed write or a
// failed commit.
bool collection_insert(const std::shared_ptr<Database>& db, std::string_view ns,
                       std::string_view name, std::string_view id, const float* vector,
                       uint64_t dimension, const char* metadata);

// Many documents in one transaction: document i is ids[i] with floats
// [i * dimension, (i + 1) * dimension) and metadata[i] (metadata may be null,
// and so may its entries). Ids that are null or not UTF-8 are skipped. The
// number of documents stored, or -1: an invalid name, count 0 or above INT32_MAX,
// count * dimension overflowing, a dimension that differs from the
// configured one, the writer slot not free in time (the batch is then
// aborted at once instead of waiting for every document), or a failed
// commit.
int32_t collection_insert_batch(const std::shared_ptr<Database>& db, std::string_view ns,
                                std::string_view name, const char* const* ids, const float* vectors,
                                uint64_t dimension, const char* const* metadata, size_t count);

}  // namespace lirndb_storage::ffi

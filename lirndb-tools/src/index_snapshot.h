// Moving an HnswIndex into and out of the snapshot record (snapshot.h).
//
// Saving walks the index's own data: every node in the node map with its
// vector (as f32) and its lists per layer (dense numbers translated back to
// ids), the entry point, the dimension and the configuration. Loading
// rebuilds the graph exactly as the file describes it, without re-inserting
// or normalising anything: dense numbers 0..n-1 in file order, lists
// translated from ids (ids that name no node, the node itself and repeats
// are left out), the entry point when its id names a node, and each node's
// protected in-edge on each layer from the lowest dense number whose list
// holds it.
//
// save_index and load_index stream: the record is encoded from the index's
// storage and compressed as it goes, and a file is decoded straight into a
// new index while it is inflated; neither holds a second copy of the index.
// Only a file a saver would not write (a damaged or hand-made one) goes
// through the whole-record path (read_snapshot_file, index_from_snapshot),
// which decides its error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-tools/src/snapshot.h"

namespace lirndb_tools {

// The configuration as the record holds it, and back. The decoder has
// checked metric and precision to be below 3.
SnapshotConfig snapshot_config_of(const lirndb_index::HnswConfig& c);
lirndb_index::HnswConfig index_config_of(const SnapshotConfig& s);

// A rebuilt index may take kLoadAllowance bytes whatever its record, and
// beyond that at most kLoadFactor times the record's size: the nodes' lists
// are sized by the index's caps, not by what the record lists, so a record
// of nodes with empty lists under large caps must not grow the load without
// bound. A saved index lists close to its caps, and takes less than its
// record.
inline constexpr uint64_t kLoadAllowance = uint64_t{64} << 20;
inline constexpr uint64_t kLoadFactor = 32;

// The hash of an id in the loaders' maps from id to dense number.
struct IdHash {
  size_t operator()(u128 id) const;
};

// The record of `index`; call it when no insert runs. saved_at is left 0.
IndexSnapshot snapshot_of(const lirndb_index::HnswIndex& index);

// A working index built from a decoded, validated record (it is consumed).
// Errors name what the index cannot hold, e.g. a level above its maximum or
// a list longer than its storage.
std::variant<std::shared_ptr<lirndb_index::HnswIndex>, std::string> index_from_snapshot(
    IndexSnapshot s);

// Writes the snapshot of `index` to `path` (temporary file, fsync, rename),
// the same bytes as write_snapshot_file(path, snapshot_of(index)) would.
// Call it when no insert runs. Encoding and compression run on the
// process-wide pool. Errors: "Failed to create file: {}",
// "Serialization failed: {}".
std::optional<std::string> save_index(const lirndb_index::HnswIndex& index,
                                      const std::filesystem::path& path);

// Reads and rebuilds, as index_from_snapshot(read_snapshot_file(path))
// would; every error reads "Failed to load index: {}". The lists are
// translated on the process-wide pool.
std::variant<std::shared_ptr<lirndb_index::HnswIndex>, std::string> load_index(
    const std::filesystem::path& path);

}  // namespace lirndb_tools

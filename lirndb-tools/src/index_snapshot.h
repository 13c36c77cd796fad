// Moving an HnswIndex into and out of the snapshot record (snapshot.h).
//
// Saving walks the index's own data: every node in the node map with its
// vector (as f32) and its lists per layer (dense numbers translated back to
// ids), the entry point, the dimension and the configuration. Loading
// rebuilds the graph exactly as the file describes it, without re-inserting
// or normalising anything: dense numbers 0..n-1 in file order, lists
// translated from ids (ids that name no node are left out), the entry point
// when its id names a node.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-tools/src/snapshot.h"

namespace lirndb_tools {

// The record of `index`; call it when no insert runs. saved_at is left 0.
IndexSnapshot snapshot_of(const lirndb_index::HnswIndex& index);

// A working index built from a decoded, validated record (it is consumed).
// Errors name what the index cannot hold, e.g. a level above its maximum or
// a list longer than its storage.
std::variant<std::shared_ptr<lirndb_index::HnswIndex>, std::string> index_from_snapshot(
    IndexSnapshot s);

// Writes the snapshot of `index` to `path` (temporary file, fsync, rename).
// Errors: "Failed to create file: {}", "Serialization failed: {}".
std::optional<std::string> save_index(const lirndb_index::HnswIndex& index,
                                      const std::filesystem::path& path);

// Reads and rebuilds; every error reads "Failed to load index: {}".
std::variant<std::shared_ptr<lirndb_index::HnswIndex>, std::string> load_index(
    const std::filesystem::path& path);

}  // namespace lirndb_tools

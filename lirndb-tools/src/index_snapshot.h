// Moving an HnswIndex into and out of the snapshot record (snapshot.h).
//
// The index's own SnapshotReader and SnapshotBuilder (lirndb-index) do the
// walking and the rebuilding; this file only maps their nodes, lists and
// entry point to the record's fields and back. Loading rebuilds the graph
// exactly as the file describes it, without re-inserting or normalising
// anything (the builder's header says how).
//
// save_index and load_index stream: the record is encoded from the reader
// and compressed as it goes, and a file is decoded straight into the builder
// while it is inflated (both through the record's one encoder and decoder);
// neither holds a second copy of the index. Only a file a saver would not
// write (a damaged or hand-made one) goes through the whole record
// (read_snapshot_file, index_from_snapshot) into a builder again, which
// decides its error.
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

// The record of `index`, with saved_at as given, into `sink` (as
// encode_record writes it); call it when no insert runs.
bool encode_index(const lirndb_index::HnswIndex& index, uint64_t saved_secs, uint32_t saved_nanos,
                  const RecordSink& sink, std::string* err);

// A working index built from a decoded, validated record (it is consumed).
// Errors name what the index cannot hold, e.g. a level above its maximum or
// a list longer than its storage.
std::variant<std::shared_ptr<lirndb_index::HnswIndex>, std::string> index_from_snapshot(
    IndexSnapshot s);

// Writes the snapshot of `index` to `path` (temporary file, fsync, rename,
// as write_snapshot_stream does) with the record encode_index gives.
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

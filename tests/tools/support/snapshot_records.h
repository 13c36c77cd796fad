// The whole snapshot record in memory, for tests: the record of an index
// walked on its own (a reference for what the saver writes), and a record
// encoded and written through the tool's one encoder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-tools/src/snapshot.h"

namespace lirndb_tools_test {

// The record of `index`, walked through the index's reader node by node;
// call it when no insert runs. saved_at is left 0.
lirndb_tools::IndexSnapshot snapshot_of(const lirndb_index::HnswIndex& index);

// The record bytes of `s` (what the gzip member holds), saved_at as s holds it.
std::string encode_snapshot_record(const lirndb_tools::IndexSnapshot& s);

// write_snapshot_stream with the record of `s` (saved_at from the clock).
std::optional<std::string> write_snapshot_file(const std::filesystem::path& path,
                                               const lirndb_tools::IndexSnapshot& s);

}  // namespace lirndb_tools_test

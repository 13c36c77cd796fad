// The index snapshot file: one snapshot record (snapshot_record.h) as a gzip
// member (RFC 1952, see gzip_stream.h). The loader also accepts the record
// stored without gzip.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "lirndb-tools/src/gzip_stream.h"
#include "lirndb-tools/src/snapshot_record.h"

namespace lirndb_tools {

// Writes the bytes of one record, with saved_at as given, into `sink`;
// false (with *err set) when the sink refused them.
using RecordProducer = std::function<bool(uint64_t saved_secs, uint32_t saved_nanos,
                                          const RecordSink& sink, std::string* err)>;

// Takes saved_at from the system clock and writes the snapshot whose record
// `produce` makes as it is written (never held whole) under a temporary
// name, fsyncs it and renames it over `path`, so a failed save never
// destroys an earlier file. An existing `path` that is not a regular file is
// refused ("Failed to create file: not a regular file"). Errors:
// "Failed to create file: {}" or "Serialization failed: {}".
std::optional<std::string> write_snapshot_stream(const std::filesystem::path& path,
                                                 const RecordProducer& produce);

// Reads a snapshot (a regular file only, opened without waiting for a FIFO's
// writer): first as gzip (CRC and length verified), then, if that
// fails for any reason, as a plain record; then checks the version and the
// structure (vector lengths, one list per layer, levels, entry point). The
// error is "Failed to load index: {}" around the gzip attempt's message when
// the file begins with the gzip magic, else around the plain attempt's. A
// file that cannot be opened for a system error is named in the text,
// "Failed to open file {path}: {system text}".
std::variant<IndexSnapshot, std::string> read_snapshot_file(const std::filesystem::path& path);

// True when the file's first bytes, at least one, are those a snapshot
// begins with: the gzip magic 1F 8B, or a plain record's version (1, as a
// little-endian u32). A file cut inside them still begins as one.
bool begins_as_snapshot(const std::filesystem::path& path);

}  // namespace lirndb_tools

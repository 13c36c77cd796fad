// open_vectors: the memory-mapped way to load a vector file. The vectors are
// read where they lie in the mapping (copied only when misaligned).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>

#include "lirndb-tools/src/error.h"
#include "lirndb-tools/src/io/format.h"
#include "lirndb-tools/src/io/npy.h"
#include "lirndb-tools/src/io/raw.h"

namespace lirndb_tools {

// One of the mapped readers. Owns its mapping; the values stay valid until
// the reader is dropped.
class VectorReader {
 public:
  explicit VectorReader(NpyReader r) : r_(std::move(r)) {}
  explicit VectorReader(RawF32Reader r) : r_(std::move(r)) {}

  uint64_t num_vectors() const;
  uint64_t dimension() const;
  // num_vectors() * dimension() values, row after row.
  std::span<const float> as_slice() const;
  // The whole mapped file (for prefaulting).
  const MappedFile& mapping() const;

  const NpyReader* npy() const { return std::get_if<NpyReader>(&r_); }
  const RawF32Reader* raw() const { return std::get_if<RawF32Reader>(&r_); }

 private:
  std::variant<NpyReader, RawF32Reader> r_;
};

// Chooses the format (`format`, else the path's extension), maps the file
// and checks it. Raw files need `dimension`; for .npy files it is compared
// with the shape when given.
ToolsResult<VectorReader> open_vectors(const std::filesystem::path& path,
                                       std::optional<VectorFormat> format,
                                       std::optional<uint64_t> dimension);

}  // namespace lirndb_tools

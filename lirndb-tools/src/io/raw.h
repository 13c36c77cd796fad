// Raw files: little-endian float32 vectors without a header (the caller
// supplies the dimension), and little-endian u64 id files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "lirndb-tools/src/error.h"
#include "lirndb-tools/src/io/mapped_file.h"

namespace lirndb_tools {

// A mapped raw float32 file: n whole vectors of `dim` values from offset 0.
class RawF32Reader {
 public:
  // InvalidArgument "Dimension cannot be 0"; FileTooSmall when the file does
  // not hold one whole vector; InvalidFormat "File size not a multiple of 4
  // bytes" and "File contains {} floats, not divisible by dimension {}" when
  // it does not hold whole vectors only.
  static ToolsResult<RawF32Reader> from_mmap(MappedFile mapping, uint64_t dimension);

  uint64_t num_vectors() const { return n_; }
  uint64_t dimension() const { return dim_; }
  std::span<const float> as_slice() const { return values_.values(); }
  const MappedFile& mapping() const { return mapping_; }

 private:
  RawF32Reader(MappedFile m, uint64_t n, uint64_t dim);
  MappedFile mapping_;
  uint64_t n_;
  uint64_t dim_;
  FloatView values_;
};

// A mapped id file: `count` = file size / 8 ids, one per vector; a trailing
// partial group of fewer than 8 bytes is ignored.
class IdReader {
 public:
  uint64_t count() const { return count_; }
  // The ids in file order (the mapping is page-aligned, so u64 loads are aligned).
  std::span<const uint64_t> ids() const;
  const MappedFile& mapping() const { return mapping_; }

 private:
  friend ToolsResult<IdReader> open_ids(const std::filesystem::path& path);
  explicit IdReader(MappedFile m) : mapping_(std::move(m)), count_(mapping_.size() / 8) {}
  MappedFile mapping_;
  uint64_t count_;
};

// Opens and maps an id file; Io on failure.
ToolsResult<IdReader> open_ids(const std::filesystem::path& path);

}  // namespace lirndb_tools

#include "lirndb-tools/src/io/raw.h"

#include <fmt/format.h>

namespace lirndb_tools {

RawF32Reader::RawF32Reader(MappedFile m, uint64_t n, uint64_t dim)
    : mapping_(std::move(m)), n_(n), dim_(dim), values_(mapping_.data(), n * dim) {}

ToolsResult<RawF32Reader> RawF32Reader::from_mmap(MappedFile mapping, uint64_t dimension) {
  if (dimension == 0) return ToolsError::InvalidArgument("Dimension cannot be 0");
  const uint64_t floats = mapping.size() / 4;
  if (floats < dimension) {
    // dimension <= floats would not overflow; here it may, so saturate.
    const uint64_t needed = dimension > UINT64_MAX / 4 ? UINT64_MAX : dimension * 4;
    return ToolsError::FileTooSmall(needed, mapping.size());
  }
  // Bytes past the last whole vector mean the dimension or the file is
  // wrong: refused, as on the direct path, never silently dropped.
  if (mapping.size() % 4 != 0)
    return ToolsError::InvalidFormat("File size not a multiple of 4 bytes");
  if (floats % dimension != 0)
    return ToolsError::InvalidFormat(
        fmt::format("File contains {} floats, not divisible by dimension {}", floats, dimension));
  const uint64_t n = floats / dimension;  // n * dimension == floats: no overflow
  return RawF32Reader(std::move(mapping), n, dimension);
}

std::span<const uint64_t> IdReader::ids() const {
  if (count_ == 0) return {};
  return {reinterpret_cast<const uint64_t*>(mapping_.data()), static_cast<size_t>(count_)};
}

ToolsResult<IdReader> open_ids(const std::filesystem::path& path) {
  LIRNDB_ASSIGN_OR_RETURN(MappedFile m, MappedFile::open(path));
  return IdReader(std::move(m));
}

}  // namespace lirndb_tools

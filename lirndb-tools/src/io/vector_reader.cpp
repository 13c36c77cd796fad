/*
 * Puts the two mapped readers behind one interface. open_vectors settles the format, maps the file
 * and moves the mapping into the matching reader, whose own checks decide whether the file is
 * accepted. The accessors then forward to whichever reader the variant holds.
 */
#include "lirndb-tools/src/io/vector_reader.h"

namespace lirndb_tools {

uint64_t VectorReader::num_vectors() const {
  return std::visit([](const auto& r) { return r.num_vectors(); }, r_);
}
uint64_t VectorReader::dimension() const {
  return std::visit([](const auto& r) { return r.dimension(); }, r_);
}
std::span<const float> VectorReader::as_slice() const {
  return std::visit([](const auto& r) { return r.as_slice(); }, r_);
}
const MappedFile& VectorReader::mapping() const {
  // The explicit return type matters: a deduced one would drop the reference and ask for a copy of
  // the mapping.
  return std::visit([](const auto& r) -> const MappedFile& { return r.mapping(); }, r_);
}

ToolsResult<VectorReader> open_vectors(const std::filesystem::path& path,
                                       std::optional<VectorFormat> format,
                                       std::optional<uint64_t> dimension) {
  // An explicit format wins; the extension is consulted only without one.
  if (!format) format = vector_format_from_extension(path);
  if (!format) {
    return ToolsError::InvalidFormat("Could not detect format from extension. Use --format");
  }
  switch (*format) {
    case VectorFormat::LirnNative:
      return ToolsError::InvalidFormat("LirnNative format not yet implemented");
    case VectorFormat::RawF32: {
      // Tested before the file is opened, so a missing dimension is reported even when the path is
      // bad too.
      if (!dimension) return ToolsError::InvalidArgument("Dimension required for raw_f32 format");
      LIRNDB_ASSIGN_OR_RETURN(MappedFile m, MappedFile::open(path));
      LIRNDB_ASSIGN_OR_RETURN(RawF32Reader r, RawF32Reader::from_mmap(std::move(m), *dimension));
      return VectorReader(std::move(r));
    }
    case VectorFormat::Npy: {
      LIRNDB_ASSIGN_OR_RETURN(MappedFile m, MappedFile::open(path));
      // The optional is passed on as it is, since the header of the file supplies the shape.
      LIRNDB_ASSIGN_OR_RETURN(NpyReader r, NpyReader::from_mmap(std::move(m), dimension));
      return VectorReader(std::move(r));
    }
  }
  // Reached only when the enum holds a value that none of the cases names.
  return ToolsError::InvalidFormat("Could not detect format from extension. Use --format");
}

}  // namespace lirndb_tools

/*
 * Loads a whole vector file into memory in one call: the extension picks the .npy or the raw
 * loader, which opens the file, takes its size, checks what the file claims against that size, and
 * only then allocates and reads. The loaders return a plain ToolsError or a filled DirectVectors,
 * and the public entry point adds the context to an error or prints the summary on success. The
 * .npy header rules are shared with the mapped reader through npy_internal, so a change there
 * alters both paths.
 */
#include "lirndb-tools/src/io/direct.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/utf8.h"
#include "lirndb-tools/src/io/format.h"
#include "lirndb-tools/src/io/npy.h"
#include "lirndb-tools/src/io/regular_file.h"
#include "lirndb-tools/src/stderr_writer.h"

namespace lirndb_tools {
namespace {

// Closes the descriptor when the load ends, on every path.
using lirndb_core::Fd;

// The shared header checks fail as InvalidNpyHeader while this path reports InvalidFormat, so that
// one kind is rebuilt with its text unchanged and other kinds pass through.
ToolsError as_invalid_format(ToolsError e) {
  if (e.kind() == ToolsError::Kind::InvalidNpyHeader) return ToolsError::InvalidFormat(e.text());
  return e;
}

// Zero-filled buffer of `floats` values; `floats` has already been checked
// against the file size, so the allocation is bounded by the file.
std::vector<float> zeroed(uint64_t floats) {
  return std::vector<float>(static_cast<size_t>(floats));
}

// The same rules as the mapped path (NpyReader::check_layout), in this
// path's own texts: a header that is not UTF-8, a shape entry that is not a
// number and a dimension option other than the file's are refused.
ToolsResult<DirectVectors> load_npy(const std::filesystem::path& path,
                                    std::optional<uint64_t> dimension) {
  LIRNDB_ASSIGN_OR_RETURN(const Fd fd, open_regular_file(path));
  // The size comes from the open descriptor, not from the path, so the bounds below concern the
  // very file being read even if the path is replaced meanwhile.
  LIRNDB_ASSIGN_OR_RETURN(const uint64_t size, file_size_of(fd.get()));
  char magic[6];
  LIRNDB_RETURN_IF_ERROR(read_exact(fd.get(), magic, sizeof(magic)));
  if (std::memcmp(magic, kNpyMagic.data(), kNpyMagic.size()) != 0) {
    return ToolsError::InvalidFormat("Invalid NPY magic bytes");
  }
  uint8_t version[2];
  LIRNDB_RETURN_IF_ERROR(read_exact(fd.get(), version, sizeof(version)));
  uint64_t header_len = 0;
  uint64_t data_off = 0;
  if (version[0] == 2 || version[0] == 3) {
    uint8_t b[4];
    LIRNDB_RETURN_IF_ERROR(read_exact(fd.get(), b, sizeof(b)));
    // The top byte is widened before its shift: as an int, 0x80 << 24 would reach the sign bit and
    // widen to a huge length instead of 2147483648.
    header_len = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint64_t>(b[3]) << 24);
    data_off = 12 + header_len;
  } else if (version[0] == 1) {
    uint8_t b[2];
    LIRNDB_RETURN_IF_ERROR(read_exact(fd.get(), b, sizeof(b)));
    // Length bytes 76 00 (hex) give 118, so the data starts at 10 + 118 = 128, the 10 being six
    // magic, two version and two length bytes.
    header_len = b[0] | (b[1] << 8);
    data_off = 10 + header_len;
  } else {
    return ToolsError::InvalidFormat(
        fmt::format("Unsupported NPY version: {}.{}", version[0], version[1]));
  }
  // A header longer than the file could never be read in full.
  if (data_off > size) return IoError::unexpected_eof();
  // At most 65535 bytes for version 1 but nearly 4 GiB for 2 and 3, which is why the length is
  // held against the file size before this allocation.
  std::string header(static_cast<size_t>(header_len), '\0');
  LIRNDB_RETURN_IF_ERROR(read_exact(fd.get(), header.data(), header_len));
  if (auto bad = lirndb_core::validate_utf8(header))
    return ToolsError::InvalidFormat(fmt::format("Invalid UTF-8: {}", bad->to_string()));
  LIRNDB_ASSIGN_OR_RETURN(auto shape, parse_npy_shape(header));
  const auto [rows, cols] = shape;
  auto checked = npy_internal::check_dtype_and_order(header);
  if (!checked.ok()) return as_invalid_format(std::move(checked).error());
  if (cols == 0) return ToolsError::InvalidFormat("Dimension cannot be 0");
  // Shape (2, 128) needs 1024 bytes. Zero rows need none and load as an empty set that still has
  // its dimension.
  const std::optional<uint64_t> bytes = npy_internal::data_bytes(rows, cols);
  if (!bytes)
    return ToolsError::InvalidFormat(fmt::format("Shape ({}, {}) is too large", rows, cols));
  // Data shorter than the shape: the read would end early.
  if (*bytes > size - data_off) return IoError::unexpected_eof();
  // Tested after the data length, so a truncated file is reported as such even when the dimension
  // differs too.
  if (dimension && *dimension != cols) return ToolsError::DimensionMismatch(*dimension, cols);
  if (::lseek(fd.get(), static_cast<off_t>(data_off), SEEK_SET) < 0) {
    return IoError::from_errno(errno);
  }
  DirectVectors out;
  // The product cannot wrap here, since data_bytes has already formed it, times four, without
  // overflow.
  out.values = zeroed(rows * cols);
  LIRNDB_RETURN_IF_ERROR(read_exact(fd.get(), out.values.data(), *bytes));
  out.n = rows;
  out.dim = cols;
  return out;
}

ToolsResult<DirectVectors> load_raw(const std::filesystem::path& path,
                                    std::optional<uint64_t> dimension) {
  // Decided before the file is opened, so a missing option is reported even when the path does not
  // exist.
  if (!dimension) return ToolsError::InvalidArgument("Dimension required for raw format");
  LIRNDB_ASSIGN_OR_RETURN(const Fd fd, open_regular_file(path));
  LIRNDB_ASSIGN_OR_RETURN(const uint64_t size, file_size_of(fd.get()));
  if (size % 4 != 0) return ToolsError::InvalidFormat("File size not a multiple of 4 bytes");
  // Must precede the remainder below, which would otherwise divide by zero.
  if (*dimension == 0) return ToolsError::InvalidArgument("Dimension cannot be 0");
  const uint64_t floats = size / 4;
  // With dimension 128, 1024 floats make 8 vectors, while 1030 leave 6 over and are refused. An
  // empty file passes with no vectors.
  if (floats % *dimension != 0) {
    return ToolsError::InvalidFormat(
        fmt::format("File contains {} floats, not divisible by dimension {}", floats, *dimension));
  }
  DirectVectors out;
  out.values = zeroed(floats);
  LIRNDB_RETURN_IF_ERROR(read_exact(fd.get(), out.values.data(), size));
  out.n = floats / *dimension;
  out.dim = *dimension;
  return out;
}

ToolsResult<DirectVectors> load_any(const std::filesystem::path& path,
                                    std::optional<uint64_t> dimension) {
  // A path without an extension becomes "" and ends in the last error. Case counts, so "NPY" is
  // unknown here.
  const std::string ext = path_extension(path).value_or("");
  if (ext == "npy") return load_npy(path, dimension);
  if (ext == "f32" || ext == "bin" || ext == "raw") return load_raw(path, dimension);
  return ToolsError::InvalidFormat(fmt::format("Unknown extension: {}", ext));
}

}  // namespace

ToolsResult<std::pair<uint64_t, uint64_t>> parse_npy_shape(std::string_view header) {
  static constexpr const char* kTexts[3] = {"No shape in NPY header", "No shape tuple",
                                            "Unclosed shape tuple"};
  LIRNDB_ASSIGN_OR_RETURN(const std::vector<uint64_t> dims,
                          npy_internal::scan_shape(header, &ToolsError::InvalidFormat, kTexts));
  if (dims.size() == 2) return std::pair<uint64_t, uint64_t>{dims[0], dims[1]};
  return ToolsError::InvalidFormat(
      fmt::format("Expected 2D shape, got [{}]", fmt::join(dims, ", ")));
}

Outcome<DirectVectors> load_vectors_direct(const std::filesystem::path& path,
                                           std::optional<uint64_t> dimension) {
  auto loaded = load_any(path, dimension);
  if (!loaded.ok()) return Error(std::move(loaded).error()).context("Failed to load vectors");
  DirectVectors out = std::move(loaded).value();
  // Computed in double, so no integer product can overflow; 1000000 vectors of 128 dimensions
  // print as 488.3 MB.
  const double mb =
      static_cast<double>(out.n) * static_cast<double>(out.dim) * 4.0 / 1024.0 / 1024.0;
  write_stderr(
      fmt::format("  Loaded {} vectors × {} dimensions ({:.1f} MB)\n", out.n, out.dim, mb));
  return out;
}

}  // namespace lirndb_tools

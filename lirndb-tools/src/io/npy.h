// NumPy .npy files holding a C-ordered little-endian float32 matrix.
//
// Layout: the magic "\x93NUMPY", major and minor version bytes, the header
// length H (u16 LE at offset 8 for version 1, u32 LE for versions 2 and 3),
// H bytes of header text (a dictionary literal with 'descr', 'fortran_order'
// and 'shape'), then rows * cols float32 values. Bytes after the data are
// ignored; the data offset need not be aligned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirndb-tools/src/error.h"
#include "lirndb-tools/src/io/mapped_file.h"

namespace lirndb_tools {

inline constexpr std::string_view kNpyMagic{"\x93NUMPY", 6};

// Where the matrix of a checked .npy file lies.
struct NpyLayout {
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t data_offset = 0;  // rows * cols * 4 bytes from here are inside the file
};

class NpyReader {
 public:
  // The header checks of from_mmap on the bytes of a whole file.
  static ToolsResult<NpyLayout> check_layout(std::span<const std::byte> file,
                                             std::optional<uint64_t> dimension);

  // Runs every header check on a mapped file and returns the reader, or the
  // first failure (InvalidNpyHeader, FileTooSmall or DimensionMismatch).
  // Beyond the plain format it refuses a dimension of 0 and a shape whose
  // byte size does not fit 64 bits. `dimension`, when given, must equal cols.
  static ToolsResult<NpyReader> from_mmap(MappedFile mapping, std::optional<uint64_t> dimension);

  // The value of `key`: the text after "'key': ", "'key' : " or "\"key\":"
  // (first found, in that order) up to the next ",", "}" or line feed,
  // trimmed, then stripped of enclosing single and double quotes.
  static ToolsResult<std::string> extract_field(std::string_view header, std::string_view key);

  // (rows, cols) of the 'shape' tuple; a 1-D shape (r,) gives (r, 1).
  static ToolsResult<std::pair<uint64_t, uint64_t>> extract_shape(std::string_view header);

  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  uint64_t data_offset() const { return data_offset_; }
  uint64_t num_vectors() const { return rows_; }
  uint64_t dimension() const { return cols_; }
  std::span<const float> as_slice() const { return values_.values(); }
  const MappedFile& mapping() const { return mapping_; }

 private:
  NpyReader(MappedFile m, uint64_t rows, uint64_t cols, uint64_t offset);
  MappedFile mapping_;
  uint64_t rows_;
  uint64_t cols_;
  uint64_t data_offset_;
  FloatView values_;
};

// Shared by the mapped and the direct .npy paths.
namespace npy_internal {

// The numbers inside the 'shape' tuple's parentheses. Pieces between commas
// are trimmed and must be unsigned decimal numbers (number.h); only the
// piece after the last comma may be empty. A missing key, "(" or ")" fails
// with `make` of the matching text of `texts` (in that order), any other
// piece with `make` of "Invalid shape entry '{piece}'".
using MakeError = ToolsError (*)(std::string);
ToolsResult<std::vector<uint64_t>> scan_shape(std::string_view header, MakeError make,
                                              const char* const (&texts)[3]);

// 'descr' must be "<f4", "|f4" or "float32" and 'fortran_order' false
// (any case). Failures are InvalidNpyHeader.
ToolsResult<void> check_dtype_and_order(std::string_view header);

// Checked rows * cols * 4; absent on overflow.
std::optional<uint64_t> data_bytes(uint64_t rows, uint64_t cols);

}  // namespace npy_internal
}  // namespace lirndb_tools

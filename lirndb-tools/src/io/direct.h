// The direct-read path: vectors read with ordinary reads into an owned,
// zero-filled buffer instead of a mapping, so that the index build then runs
// on resident memory. The kind is chosen from the extension alone ("npy";
// "f32", "bin", "raw").
//
// Every size from the file is checked against the file's metadata size
// before anything is allocated, and a file is refused exactly when the
// mapped path refuses it (in this path's texts): only regular files; a .npy
// header that is UTF-8 with float32 C-ordered data, whose shape entries are
// numbers and whose columns equal the dimension option when it is given; a
// raw file of whole vectors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lirndb-tools/src/error.h"

namespace lirndb_tools {

struct DirectVectors {
  std::vector<float> values;  // n * dim values, row after row
  uint64_t n = 0;
  uint64_t dim = 0;
};

// (rows, cols) of a header's 'shape'; exactly two numbers are required.
// Failures are InvalidFormat.
ToolsResult<std::pair<uint64_t, uint64_t>> parse_npy_shape(std::string_view header);

// Loads all vectors; every failure carries the context "Failed to load
// vectors". On success prints "  Loaded {} vectors × {} dimensions ({:.1} MB)"
// to standard error. `dimension` is required for raw files; for a .npy file
// it must equal the shape's columns when given (DimensionMismatch).
Outcome<DirectVectors> load_vectors_direct(const std::filesystem::path& path,
                                           std::optional<uint64_t> dimension);

}  // namespace lirndb_tools

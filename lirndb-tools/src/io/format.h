// VectorFormat: the kind of a vector file, chosen by name or by extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lirndb_tools {

enum class VectorFormat {
  RawF32,
  Npy,
  LirnNative,  // a recognised name with no reader
};

// Name lookup after ASCII lower-casing: "raw_f32", "raw", "f32", "bin" ->
// RawF32; "npy", "numpy" -> Npy; "toon", "native" -> LirnNative.
std::optional<VectorFormat> vector_format_from_str(std::string_view name);

// Extension lookup, exact and case-sensitive: "bin", "f32", "raw" -> RawF32;
// "npy" -> Npy; "toon", "ldb" -> LirnNative.
std::optional<VectorFormat> vector_format_from_extension(const std::filesystem::path& path);

// The text after the last "." of the path's final component; absent when the
// final component is missing or "..", has no ".", has its only "." first
// (".npy"), or when that text is not valid UTF-8. "a." gives "".
std::optional<std::string> path_extension(const std::filesystem::path& path);

}  // namespace lirndb_tools

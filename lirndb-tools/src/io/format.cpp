/*
 * Maps a format name or a file's extension to a vector format through two separate fixed tables,
 * with an absent result for anything unknown. The tables differ on purpose of use: "numpy" and
 * "native" are names only and "ldb" is an extension only, so a new spelling has to be added to
 * each table that should know it.
 */
#include "lirndb-tools/src/io/format.h"

#include "lirndb-core/utf8.h"

namespace lirndb_tools {

std::optional<VectorFormat> vector_format_from_str(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "raw_f32" || lower == "raw" || lower == "f32" || lower == "bin") {
    return VectorFormat::RawF32;
  }
  if (lower == "npy" || lower == "numpy") return VectorFormat::Npy;
  if (lower == "toon" || lower == "native") return VectorFormat::LirnNative;
  return std::nullopt;
}

std::optional<VectorFormat> vector_format_from_extension(const std::filesystem::path& path) {
  const auto ext = path_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "bin" || *ext == "f32" || *ext == "raw") return VectorFormat::RawF32;
  if (*ext == "npy") return VectorFormat::Npy;
  if (*ext == "toon" || *ext == "ldb") return VectorFormat::LirnNative;
  return std::nullopt;
}

// Works on views into the path and copies only the result. "data/a.npy/./" loses "/", then "/.",
// and gives "npy".
std::optional<std::string> path_extension(const std::filesystem::path& path) {
  std::string_view s = path.native();
  // The final component ignores trailing separators and trailing "." components.
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
      s.remove_suffix(2);
      // "/." alone shrinks to nothing and stands for the root, which has no final name.
      if (s.empty()) s = "/";
      continue;
    }
    break;
  }
  const size_t slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!lirndb_core::is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

}  // namespace lirndb_tools

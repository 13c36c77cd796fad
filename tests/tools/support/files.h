// Scratch files for the tools tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lirndb_tools_test {

// A fresh directory under the system temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `name` inside the directory; returns the full path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// A committed .npy fixture written by NumPy (tests/tools/fixtures).
std::filesystem::path fixture(const std::string& name);

// Little-endian float32 bytes of `values`.
std::string f32_bytes(std::initializer_list<float> values);

// A hand-made .npy file: magic, version, header length (2 or 4 bytes by
// version), `header` and `data`.
std::string npy_bytes(int major, std::string_view header, std::string_view data);

}  // namespace lirndb_tools_test

/*
 * Makes the scratch directories and byte strings that tests feed to the program. A TempDir owns
 * one directory from construction to destruction, and the byte builders return strings that its
 * write can store unchanged.
 */
#include "tools/support/files.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace lirndb_tools_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lirndb_tools_XXXXXX").string();
  // mkdtemp replaces the six X's in place, so tmpl holds the real name only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Passing an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
  const std::filesystem::path p = path_ / name;
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(LIRNDB_SOURCE_DIR) / "tests/tools/fixtures" / name;
}

std::string f32_bytes(std::initializer_list<float> values) {
  std::string out(values.size() * 4, '\0');
  size_t i = 0;
  for (float v : values) std::memcpy(&out[4 * i++], &v, 4);
  return out;
}

std::string npy_bytes(int major, std::string_view header, std::string_view data) {
  std::string out("\x93NUMPY", 6);
  out.push_back(static_cast<char>(major));
  out.push_back('\0');
  const size_t len = header.size();
  // Low byte first: a 118-byte header gives 0x76 0x00.
  out.push_back(static_cast<char>(len & 0xff));
  out.push_back(static_cast<char>((len >> 8) & 0xff));
  if (major != 1) {
    out.push_back(static_cast<char>((len >> 16) & 0xff));
    out.push_back(static_cast<char>((len >> 24) & 0xff));
  }
  out.append(header);
  out.append(data);
  return out;
}

}  // namespace lirndb_tools_test

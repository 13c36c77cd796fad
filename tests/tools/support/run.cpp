/*
 * Runs a shell line in a scratch directory and hands back its exit status and captured output, and
 * makes .npy input whose rows can be cut out again as raw bytes. The output passes through two
 * files in the directory, which are read back once the shell has ended.
 */
#include "tools/support/run.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace lirndb_tools_test {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string first_result_id(const std::string& err) {
  const std::string mark = "   1. ID: ";
  size_t at = err.find(mark);
  if (at == std::string::npos) return "(none)";
  at += mark.size();
  while (at < err.size() && err[at] == ' ') ++at;
  // The id ends at the next space, so "   1. ID: 42  " gives "42"; an id with no space after it
  // gives "(none)".
  const size_t end = err.find(' ', at);
  return end == std::string::npos ? "(none)" : err.substr(at, end - at);
}

RunResult run_shell(const TempDir& dir, const std::string& shell) {
  const std::string bulk = std::string(LIRNDB_BINARY_DIR) + "/lirndb-tools/lirndb-bulk";
  const auto out = dir.path() / "out";
  const auto err = dir.path() / "err";
  // The braces make the redirections cover the whole of `shell`, not just its last command. The
  // names out and err in `dir` are taken, and a later run overwrites them.
  const std::string cmd = "BULK='" + bulk + "'; cd '" + dir.path().string() + "' && { " + shell +
                          " ; } >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(cmd.c_str());
  int status = -1;
  if (WIFEXITED(raw)) status = WEXITSTATUS(raw);
  return {status, slurp(out), slurp(err)};
}

std::string random_npy(uint64_t n, uint64_t dim, uint64_t seed) {
  // Spaces pad the 10-byte preamble, header and newline to a multiple of 64. For n = 100 and dim =
  // 8 the text is 61 bytes, so 56 spaces and the newline make it 118, and data starts at 128.
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(n) +
                       ", " + std::to_string(dim) + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header.push_back(' ');
  header.push_back('\n');
  std::string data(n * dim * 4, '\0');
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (uint64_t i = 0; i < n * dim; ++i) {
    const float v = u(rng);
    std::memcpy(&data[4 * i], &v, 4);
  }
  return npy_bytes(1, header, data);
}

std::string npy_row(const std::string& npy, uint64_t dim, uint64_t row) {
  // Reads the two-byte length of version 1 only. The unsigned casts stop a byte of 0x80 or more
  // from turning negative.
  const size_t header_len =
      static_cast<unsigned char>(npy[8]) | (static_cast<unsigned char>(npy[9]) << 8);
  return npy.substr(10 + header_len + row * dim * 4, dim * 4);
}

}  // namespace lirndb_tools_test

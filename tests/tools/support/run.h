// Running the lirndb-bulk program from the tools tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/support/files.h"

namespace lirndb_tools_test {

struct RunResult {
  int status;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `shell` (a /bin/sh command line in which $BULK is the program) in
// `dir` with standard output and error captured, unless the line redirects
// them itself.
RunResult run_shell(const TempDir& dir, const std::string& shell);

std::string slurp(const std::filesystem::path& p);

// The id on the first result line of a query's output ("   1. ID: <id>  "),
// or "(none)".
std::string first_result_id(const std::string& err);

// A version 1.0 .npy file of n x dim float32 values, uniform in [-1, 1)
// from a fixed seed; row i is returned by npy_row when asked.
std::string random_npy(uint64_t n, uint64_t dim, uint64_t seed);
// The raw little-endian bytes of row `row` of random_npy(n, dim, seed).
std::string npy_row(const std::string& npy, uint64_t dim, uint64_t row);

}  // namespace lirndb_tools_test

// The directory a benchmark program works in: its first argument, or else a
// fresh directory under the system temp directory (exits when none can be
// made).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace lirndb_bench {

inline std::filesystem::path bench_root_dir(int argc, char** argv) {
  if (argc > 1) return argv[1];
  std::string tmpl = (std::filesystem::temp_directory_path() / "lirndb-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a directory under %s\n", tmpl.c_str());
    std::exit(1);
  }
  return tmpl;
}

}  // namespace lirndb_bench

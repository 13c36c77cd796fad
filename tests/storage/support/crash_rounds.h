// Crash rounds: a child process commits numbered transactions and reports
// each acknowledged commit over a pipe; the parent SIGKILLs it at a random
// moment, reopens the database and checks what survived.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lirndb-storage/src/database.h"

namespace lirndb_test {

// How the child opens the database: a configuration for an exclusive open,
// or multi-process mode (open_concurrent).
struct CrashMode {
  std::string name;  // a test-name suffix
  lirndb_storage::DatabaseConfig config;
  bool concurrent = false;
};

// Every sync_mode (never, adaptive, every commit) with group commit off and
// on, then multi-process mode.
std::vector<CrashMode> all_crash_modes();

struct CrashRoundsOptions {
  int rounds = 20;
  int writer_threads = 4;
  int max_kill_delay_ms = 30;  // after the child's first acknowledged commit
  uint32_t seed = 1;
  CrashMode mode;
};

struct CrashRoundsStats {
  int rounds = 0;
  uint64_t acknowledged = 0;  // commits acknowledged to the child's writers
};

// Runs the rounds in `dir`; reports failures through gtest assertions.
CrashRoundsStats run_crash_rounds(const std::filesystem::path& dir,
                                  const CrashRoundsOptions& options);

// The round count in the environment variable LIRNDB_CRASH_ROUNDS, or
// `fallback` when it is unset. A value that is not a positive decimal count
// fails the calling test and gives the fallback.
int crash_rounds_from_env(int fallback);

}  // namespace lirndb_test

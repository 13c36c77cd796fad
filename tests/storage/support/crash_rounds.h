// Crash rounds: a child process commits numbered transactions and reports
// each acknowledged commit over a pipe; the parent SIGKILLs it at a random
// moment, reopens the database and checks what survived.
#pragma once

#include <cstdint>
#include <filesystem>

namespace lirndb_test {

struct CrashRoundsOptions {
  int rounds = 20;
  int writer_threads = 4;
  int max_kill_delay_ms = 30;  // after the child's first acknowledged commit
  uint32_t seed = 1;
};

// Runs the rounds in `dir`; reports failures through gtest assertions.
void run_crash_rounds(const std::filesystem::path& dir, const CrashRoundsOptions& options);

}  // namespace lirndb_test

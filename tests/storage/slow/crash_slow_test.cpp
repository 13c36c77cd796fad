/*
 * Runs rounds of killed child processes once for each crash mode, in a scratch directory of its
 * own, and prints how many commits were acknowledged.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "storage/support/crash_rounds.h"
#include "storage/support/scratch_dir.h"

namespace {

using lirndb_test::CrashMode;

class CrashRecoverySlow : public ::testing::TestWithParam<CrashMode> {};

// LIRNDB_CRASH_ROUNDS sets the rounds per mode for a long run; the default
// keeps a CI run short.
TEST_P(CrashRecoverySlow, ManyKilledChildren) {
  lirndb_test::ScratchDir dir;
  lirndb_test::CrashRoundsOptions opt;
  opt.rounds = lirndb_test::crash_rounds_from_env(40);
  opt.writer_threads = 8;
  opt.max_kill_delay_ms = 60;
  // A fixed seed gives each run the same random sequence, though process timing still varies.
  opt.seed = 20261215;
  opt.mode = GetParam();
  lirndb_test::CrashRoundsStats stats = lirndb_test::run_crash_rounds(dir.path(), opt);
  std::printf("%s: %d rounds, %llu acknowledged commits, none lost\n", opt.mode.name.c_str(),
              stats.rounds, static_cast<unsigned long long>(stats.acknowledged));
}

// The mode's name becomes part of the test name, so names must be unique and valid in gtest.
INSTANTIATE_TEST_SUITE_P(EveryMode, CrashRecoverySlow,
                         ::testing::ValuesIn(lirndb_test::all_crash_modes()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

/*
 * Hands each crash mode in turn to the shared crash-round runner, with a scratch directory, 20
 * rounds and a 20 ms kill delay limit; the test body asserts nothing itself, so failures must come
 * from run_crash_rounds.
 */
#include <gtest/gtest.h>

#include "storage/support/crash_rounds.h"
#include "storage/support/scratch_dir.h"

namespace {

using lirndb_test::CrashMode;

class CrashRecovery : public ::testing::TestWithParam<CrashMode> {};

TEST_P(CrashRecovery, KilledChildLosesNoAcknowledgedCommit) {
  lirndb_test::ScratchDir dir;
  lirndb_test::CrashRoundsOptions opt;
  opt.rounds = 20;
  opt.max_kill_delay_ms = 20;
  opt.mode = GetParam();
  lirndb_test::run_crash_rounds(dir.path(), opt);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CrashRecovery,
                         ::testing::ValuesIn(lirndb_test::all_crash_modes()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

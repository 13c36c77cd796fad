#include <gtest/gtest.h>

#include "storage/support/crash_rounds.h"
#include "storage/support/scratch_dir.h"

namespace {

TEST(CrashRecovery, KilledChildLosesNoAcknowledgedCommit) {
  lirndb_test::ScratchDir dir;
  lirndb_test::CrashRoundsOptions opt;
  opt.rounds = 20;
  opt.max_kill_delay_ms = 20;
  lirndb_test::run_crash_rounds(dir.path(), opt);
}

}  // namespace

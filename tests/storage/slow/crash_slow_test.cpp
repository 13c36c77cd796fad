#include <gtest/gtest.h>

#include "storage/support/crash_rounds.h"
#include "storage/support/scratch_dir.h"

namespace {

TEST(CrashRecoverySlow, TwoHundredKilledChildren) {
  lirndb_test::ScratchDir dir;
  lirndb_test::CrashRoundsOptions opt;
  opt.rounds = 220;
  opt.writer_threads = 8;
  opt.max_kill_delay_ms = 60;
  opt.seed = 20261215;
  lirndb_test::run_crash_rounds(dir.path(), opt);
}

}  // namespace

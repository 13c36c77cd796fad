// A child process runs restores racing commits (ffi/restore_race.h) and is
// killed (SIGKILL) at a random moment inside a random round's restore:
// every reopen must show every commit the child reported as required.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ffi/ffi_fixture.h"
#include "ffi/restore_race.h"
#include "support/child_process.h"

namespace lirndb_test {
namespace {

// One report of the child: a required commit, or (writer -1) the round whose
// restore begins. Small enough for one atomic pipe write.
struct Report {
  int32_t writer;
  uint32_t n;
};

[[noreturn]] void race_child(const std::filesystem::path& dir, const std::filesystem::path& backups,
                             const RestoreRaceMode& mode, Pipe& out) {
  DatabaseHandle* db = open_for_restore_race(dir, mode);
  if (db == nullptr) _exit(3);
  auto report = [&out](int32_t writer, uint32_t n) {
    if (!out.send(Report{writer, n})) _exit(5);
  };
  RestoreRaceHooks hooks;
  hooks.required = [&](int w, uint32_t i) { report(w, i); };
  hooks.restoring = [&](int round) { report(-1, static_cast<uint32_t>(round)); };
  run_restore_race(db, backups, 4, 1000, hooks);
  _exit(4);  // killed long before
}

class RestoreCrash : public ::testing::TestWithParam<RestoreRaceMode> {};

TEST_P(RestoreCrash, AKillInsideARestoreLosesNoRequiredCommit) {
  std::mt19937 rng(40);
  std::uniform_int_distribution<uint32_t> kill_round(1, 4);
  std::uniform_int_distribution<int> delay_us(0, 5000);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir, backups;
    ReportingChild child(
        [&](Pipe& out) { race_child(dir.path(), backups.path(), GetParam(), out); });
    ASSERT_TRUE(child.started());
    std::set<std::pair<int32_t, uint32_t>> required;
    const uint32_t at = kill_round(rng);
    Report r{};
    bool killed = false;
    while (child.receive(&r)) {
      if (r.writer >= 0) {
        required.emplace(r.writer, r.n);
      } else if (!killed && r.n == at) {
        child.kill_after(std::chrono::microseconds(delay_us(rng)));
        killed = true;
      }
    }
    int status = 0;
    ASSERT_TRUE(child.wait(&status));
    ASSERT_TRUE(killed && WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    DatabaseHandle* db = lirndb_open(dir.path().c_str());
    ASSERT_NE(db, nullptr);
    const auto found = read_all(db);
    lirndb_close(db);
    size_t missing = 0;
    for (const auto& [w, i] : required) {
      if (!found.count(restore_race_key(w, i))) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "of " << required.size() << " required commits, killed in restore "
                           << at;
  }
}

INSTANTIATE_TEST_SUITE_P(SyncModes, RestoreCrash, ::testing::ValuesIn(restore_race_modes()),
                         [](const ::testing::TestParamInfo<RestoreRaceMode>& p) {
                           return p.param.name;
                         });

}  // namespace
}  // namespace lirndb_test

// A child process runs restores racing commits (ffi/restore_race.h) and is
// killed (SIGKILL) at a random moment inside a random round's restore:
// every reopen must show every commit the child reported as required.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "ffi/ffi_fixture.h"
#include "ffi/restore_race.h"

namespace lirndb_test {
namespace {

// One report of the child: a required commit, or (writer -1) the round whose
// restore begins. Small enough for one atomic pipe write.
struct Report {
  int32_t writer;
  uint32_t n;
};

[[noreturn]] void race_child(const std::filesystem::path& dir, const std::filesystem::path& backups,
                             const RestoreRaceMode& mode, int fd) {
  DatabaseHandle* db = open_for_restore_race(dir, mode);
  if (db == nullptr) _exit(3);
  auto report = [fd](int32_t writer, uint32_t n) {
    const Report r{writer, n};
    if (::write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(5);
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
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(p[0]);
      race_child(dir.path(), backups.path(), GetParam(), p[1]);
    }
    ::close(p[1]);
    std::set<std::pair<int32_t, uint32_t>> required;
    const uint32_t at = kill_round(rng);
    Report r{};
    bool killed = false;
    while (::read(p[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
      if (r.writer >= 0) {
        required.emplace(r.writer, r.n);
      } else if (!killed && r.n == at) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        killed = true;
      }
    }
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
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

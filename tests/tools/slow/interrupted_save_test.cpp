// build-index stopped by a signal while it saves: the terminal's SIGINT to
// the whole process group, a job control system's SIGTERM, a closed
// session's SIGHUP. The process dies of that signal, the output keeps its
// earlier contents and no other file is left in its directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/support/files.h"
#include "tools/support/run.h"

namespace {

using lirndb_tools_test::slurp;
using lirndb_tools_test::TempDir;

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InterruptedSave, LeavesNothingButTheUntouchedOutput) {
  TempDir dir;
  // About half a second of saving: long enough to be caught inside.
  dir.write("v.npy", lirndb_tools_test::random_npy(20000, 128, 7));
  const std::string bulk = std::string(LIRNDB_BINARY_DIR) + "/lirndb-tools/lirndb-bulk";
  struct Case {
    const char* name;
    int sig;
    bool group;  // to the process group, as a terminal sends it
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, true}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir.path() / "out.idx";
    dir.write("out.idx", "earlier contents");
    const auto err = dir.path() / "err.log";
    std::filesystem::remove(err);
    const std::vector<std::string> before = {"err.log", "out.idx", "v.npy"};

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(120);
      ::dup2(fd, 2);
      ::execl(bulk.c_str(), bulk.c_str(), "build-index", "-i", "v.npy", "-o", "out.idx", "-m", "8",
              "-e", "20", "--quiet", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    ::setpgid(pid, pid);  // either side may get there first
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool saving = false;
    while (!saving && std::chrono::steady_clock::now() < deadline) {
      saving = slurp(err).find("Saving index to") != std::string::npos;
      if (!saving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(saving) << slurp(err);
    ASSERT_EQ(::kill(c.group ? -pid : pid, c.sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save finished first: " << slurp(err);
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_EQ(slurp(out), "earlier contents");
    EXPECT_EQ(names_in(dir.path()), before);
  }
}

}  // namespace

// build-index stopped by a signal while it saves: the terminal's SIGINT to
// the whole process group, a job control system's SIGTERM, a closed
// session's SIGHUP; and convert over an earlier output that cannot finish:
// stopped by SIGINT while it writes, or on a file system that fills up. The
// process dies of the signal (or fails), the output (and convert's sidecar)
// keep their earlier contents byte for byte, and no other file is left in
// their directory.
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

using lirndb_tools_test::run_shell;
using lirndb_tools_test::RunResult;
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

// Runs lirndb-bulk with `args` in `dir`, in a process group of its own with
// its standard error in `log`; `after` the moment `mark` shows there, sends
// `sig` (to the whole group when `group`, as a terminal does) and returns
// the wait status.
int signal_when_logged(const TempDir& dir, const std::filesystem::path& log,
                       const std::vector<std::string>& args, const std::string& mark,
                       std::chrono::milliseconds after, int sig, bool group) {
  const std::string bulk = std::string(LIRNDB_BINARY_DIR) + "/lirndb-tools/lirndb-bulk";
  std::vector<char*> argv = {const_cast<char*>(bulk.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::filesystem::remove(log);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setpgid(0, 0);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(120);
    ::dup2(fd, 2);
    ::execv(bulk.c_str(), argv.data());
    ::_exit(121);
  }
  ::setpgid(pid, pid);  // either side may get there first
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    seen = slurp(log).find(mark) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(seen) << slurp(log);
  std::this_thread::sleep_for(after);
  EXPECT_EQ(::kill(group ? -pid : pid, sig), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(InterruptedSave, LeavesNothingButTheUntouchedOutput) {
  TempDir dir;
  // About half a second of saving: long enough to be caught inside.
  dir.write("v.npy", lirndb_tools_test::random_npy(20000, 128, 7));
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
    const int status = signal_when_logged(
        dir, err, {"build-index", "-i", "v.npy", "-o", "out.idx", "-m", "8", "-e", "20", "--quiet"},
        "Saving index to", std::chrono::milliseconds(0), c.sig, c.group);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save finished first: " << slurp(err);
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_EQ(slurp(out), "earlier contents");
    EXPECT_EQ(names_in(dir.path()), before);
  }
}

TEST(InterruptedConvert, SigintLeavesNothingNew) {
  TempDir dir;
  // 512 MiB of zeros (a sparse file): seconds of writing here, so a signal
  // 300 ms after the input was read comes while the data is written.
  ASSERT_EQ(run_shell(dir, "truncate -s 512M big.f32").status, 0);
  dir.write("small.npy", lirndb_tools_test::random_npy(3, 256, 1));
  ASSERT_EQ(run_shell(dir, "$BULK convert -i small.npy -o out.f32 --to-format raw").status, 0);
  const std::string data = slurp(dir.path() / "out.f32");
  const std::string sidecar = slurp(dir.path() / "out.json");
  const auto err = dir.path() / "convert.log";
  dir.write("convert.log", "");
  const std::vector<std::string> before = names_in(dir.path());
  const int status = signal_when_logged(
      dir, err, {"convert", "-i", "big.f32", "-d", "256", "-o", "out.f32", "--to-format", "raw"},
      " dimensions\n", std::chrono::milliseconds(300), SIGINT, true);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the convert finished first: " << slurp(err);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  // Compared, not printed: a destroyed output may be 512 MiB.
  EXPECT_TRUE(slurp(dir.path() / "out.f32") == data);
  EXPECT_EQ(slurp(dir.path() / "out.json"), sidecar);
  EXPECT_EQ(names_in(dir.path()), before);
}

// An 8 MiB tmpfs, mounted in a mount namespace of the test's own (root and
// unshare are needed; the test is skipped without them), holds a 1.3 MB
// output; a 10 MiB convert over it runs out of space.
TEST(InterruptedConvert, FullFileSystemLeavesTheEarlierOutputs) {
  TempDir dir;
  ASSERT_EQ(run_shell(dir, "mkdir fs").status, 0);
  if (run_shell(dir, "unshare -m mount -t tmpfs -o size=1m tmpfs fs").status != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  dir.write("old.npy", lirndb_tools_test::random_npy(5000, 64, 3));
  // Everything on the tmpfs happens inside the namespace; what the test
  // looks at is copied out before it ends.
  const RunResult r = run_shell(
      dir,
      "truncate -s 10M new.f32 && export BULK && unshare -m sh -c '"
      "mount -t tmpfs -o size=8m tmpfs fs && "
      "$BULK convert -i old.npy -o fs/out.f32 --to-format raw 2>/dev/null && "
      "cp fs/out.f32 before.f32 && cp fs/out.json before.json && "
      "{ $BULK convert -i new.f32 -d 64 -o fs/out.f32 --to-format raw; echo $? >status; } && "
      "cp fs/out.f32 after.f32 && cp fs/out.json after.json && ls -a fs >after.list'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir.path() / "status"), "1\n");
  EXPECT_NE(r.err.find("Error: Failed to write file \"fs/out.f32\": No space left on device (os "
                       "error 28)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(dir.path() / "before.f32").size(), 5000u * 64 * 4);
  EXPECT_TRUE(slurp(dir.path() / "after.f32") == slurp(dir.path() / "before.f32"));
  EXPECT_EQ(slurp(dir.path() / "after.json"), slurp(dir.path() / "before.json"));
  EXPECT_EQ(slurp(dir.path() / "after.list"), ".\n..\nout.f32\nout.json\n");
}

}  // namespace

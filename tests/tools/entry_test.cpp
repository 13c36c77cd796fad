// The program as a process: streams and exit statuses.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

#include "tools/support/files.h"
#include "tools/support/run.h"

namespace {

using lirndb_tools_test::TempDir;

using Outcome = lirndb_tools_test::RunResult;
using lirndb_tools_test::slurp;

Outcome run(const TempDir& dir, const std::string& shell) {
  return lirndb_tools_test::run_shell(dir, shell);
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(EntryTest, StreamsAndExitStatuses) {
  TempDir dir;
  Outcome none = run(dir, "$BULK");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage: lirndb-bulk [OPTIONS] <COMMAND>"), std::string::npos);

  Outcome version = run(dir, "$BULK --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "lirndb-bulk 2.0.4\n");
  EXPECT_EQ(version.err, "");

  Outcome help = run(dir, "$BULK info --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--index <INDEX>"), std::string::npos);

  Outcome usage = run(dir, "$BULK query -i a -q b -k -1");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("--k <K>"), std::string::npos);

  // A failed command: status 1, one report on standard error, nothing on standard output.
  Outcome failed = run(dir, "LIRNDB_LOG=nonsense= $BULK info -i x.idx");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(count(failed.err, "Error: "), 1u);
  EXPECT_EQ(failed.err.rfind("Loading index from \"x.idx\"...\nError: ", 0), 0u);
  EXPECT_EQ(failed.out, "");
}

// Runs lirndb-bulk with `args` in `dir`, its standard output (fd 1), error
// (fd 2) or both, as `cut` says, going into a pipe whose reader has gone
// already, the others into the files out and err. Returns the exit status
// (128 + signal when it died of one).
int run_into_cut_pipe(const TempDir& dir, const std::vector<std::string>& args, int cut) {
  const std::string bulk = std::string(LIRNDB_BINARY_DIR) + "/lirndb-tools/lirndb-bulk";
  std::vector<char*> argv = {const_cast<char*>(bulk.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int p[2];
    if (::chdir(dir.path().c_str()) != 0 || ::pipe(p) != 0) ::_exit(120);
    ::close(p[0]);
    const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(120);
    ::dup2((cut & 1) != 0 ? p[1] : out, 1);
    ::dup2((cut & 2) != 0 ? p[1] : err, 2);
    ::execv(bulk.c_str(), argv.data());
    ::_exit(121);
  }
  return lirndb_test::wait_child(pid);
}

// A standard stream whose reader has gone ends the program quietly with the
// status of a filter cut off by SIGPIPE (141); any other failed write to
// standard error is a fault (101).
TEST(EntryTest, FailedWritesToStandardStreams) {
  TempDir dir;
  dir.write("v.npy", lirndb_tools_test::random_npy(100, 2, 1));
  dir.write("q.f32", std::string(8, '\0'));
  ASSERT_EQ(run(dir, "$BULK build-index -i v.npy -o good.idx --quiet").status, 0);
  struct Cut {
    const char* what;
    std::vector<std::string> args;
    int cut;  // 1 standard output, 2 standard error
  };
  const Cut cuts[] = {
      {"status lines", {"info", "-i", "good.idx"}, 2},
      {"results and the rest, 2>&1", {"query", "-i", "good.idx", "-q", "q.f32", "-k", "50"}, 3},
      {"the report of a failure", {"info", "-i", "missing.idx"}, 2},
      {"help", {"info", "--help"}, 1},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_into_cut_pipe(dir, c.args, c.cut), 141);
    // Nothing reported on a stream that is not cut.
    if ((c.cut & 2) == 0) {
      EXPECT_EQ(slurp(dir.path() / "err"), "");
    }
    if ((c.cut & 1) == 0) {
      EXPECT_EQ(slurp(dir.path() / "out"), "");
    }
  }
  struct Broken {
    const char* what;
    const char* shell;
  };
  const Broken broken[] = {
      {"standard error closed", "$BULK info -i x.idx 2>&-"},
      {"standard error full", "$BULK info -i x.idx 2>/dev/full"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(run(dir, b.shell).status, 101);
  }
}

}  // namespace

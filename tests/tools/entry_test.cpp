// The program as a process: streams and exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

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

TEST(EntryTest, FailedWriteToStandardErrorIsAFault) {
  TempDir dir;
  // Standard error closed: the report cannot be written.
  Outcome closed = run(dir, "$BULK info -i x.idx 2>&-");
  EXPECT_EQ(closed.status, 101);
  // Standard error into a pipe whose reader has gone: EPIPE, not death by SIGPIPE.
  Outcome pipe =
      run(dir, "{ sleep 0.3; $BULK info -i x.idx 2>&1 >/dev/null; echo $? >status; } | true");
  EXPECT_EQ(pipe.status, 0);
  EXPECT_EQ(slurp(dir.path() / "status"), "101\n");
}

}  // namespace

#include "lirndb-tools/src/stderr_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/stderr_sink.h"

namespace lirndb_tools {

void write_stderr(std::string_view text) {
  if (!lirndb_core::write_stderr(text)) failed_write(errno, "failed printing to stderr");
}

void failed_write(int err, std::string_view what) {
  if (err != EPIPE) fault(what);
  // Nothing is reported: the stream that would carry it is the one cut off.
  lirndb_core::remove_pending_temporaries();
  std::fflush(stdout);
  std::_Exit(kClosedPipeExitStatus);
}

void fault(std::string_view what) {
  lirndb_core::remove_pending_temporaries();
  std::string line = "lirndb-bulk: internal fault: ";
  line.append(what);
  line.push_back('\n');
  (void)lirndb_core::write_stderr(
      line);  // best effort: standard error may be the thing that failed
  std::fflush(stdout);
  std::_Exit(kFaultExitStatus);
}

}  // namespace lirndb_tools

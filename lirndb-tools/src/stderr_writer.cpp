#include "lirndb-tools/src/stderr_writer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lirndb-core/stderr_sink.h"

namespace lirndb_tools {

void write_stderr(std::string_view text) {
  if (!lirndb_core::write_stderr(text)) fault("failed printing to stderr");
}

void fault(std::string_view what) {
  std::string line = "lirndb-bulk: internal fault: ";
  line.append(what);
  line.push_back('\n');
  (void)lirndb_core::write_stderr(
      line);  // best effort: standard error may be the thing that failed
  std::fflush(stdout);
  std::_Exit(kFaultExitStatus);
}

}  // namespace lirndb_tools

#include "lirndb-tools/src/stderr_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lirndb_tools {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void write_stderr(std::string_view text) {
  if (!write_all(STDERR_FILENO, text)) fault("failed printing to stderr");
}

void fault(std::string_view what) {
  std::string line = "lirndb-bulk: internal fault: ";
  line.append(what);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);  // best effort: standard error may be the thing that failed
  std::fflush(stdout);
  std::_Exit(kFaultExitStatus);
}

}  // namespace lirndb_tools

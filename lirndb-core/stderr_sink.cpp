/*
 * Writes text unbuffered through write_all, reporting failure as false plus errno.
 */
#include "lirndb-core/stderr_sink.h"

#include <unistd.h>

#include <cerrno>

#include "lirndb-core/posix_file.h"

namespace lirndb_core {

bool write_stderr(std::string_view text) {
  auto s = write_all(STDERR_FILENO, text);
  if (!s.ok()) {
    // Generic-category values are errno numbers, so no mapping is needed.
    errno = s.error().value();
    return false;
  }
  return true;
}

}  // namespace lirndb_core

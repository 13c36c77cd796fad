#include "lirndb-storage/src/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lirndb-core/posix_file.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

Status make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return LirnDBError::FromErrorCode(ec);
  return {};
}

Result<int> open_or_create(const std::filesystem::path& path, int flags) {
  for (;;) {
    // O_EXCL first tells us whether this call created the file, which decides
    // whether the directory entry needs an fsync.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      Status s = Status(lirndb_core::fsync_directory(path.parent_path()));
      if (!s.ok()) {
        ::close(fd);
        return std::move(s).error();
      }
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return LirnDBError::FromErrno(errno);
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // Removed between the two opens: try creating it again.
    if (errno != ENOENT) return LirnDBError::FromErrno(errno);
  }
}

}  // namespace lirndb_storage

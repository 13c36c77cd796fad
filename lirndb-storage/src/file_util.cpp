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

Result<lirndb_core::Fd> open_or_create(const std::filesystem::path& path, int flags) {
  for (;;) {
    // O_EXCL first tells us whether this call created the file, which decides
    // whether the directory entry needs an fsync.
    auto created = lirndb_core::open_file(path, flags | O_CREAT | O_EXCL, 0666);
    if (created.ok()) {
      LIRNDB_RETURN_IF_ERROR(lirndb_core::fsync_directory(path.parent_path()));
      return std::move(created).value();
    }
    if (created.error().value() != EEXIST) return LirnDBError(created.error());
    auto existing = lirndb_core::open_file(path, flags);
    if (existing.ok()) return std::move(existing).value();
    // Removed between the two opens: try creating it again.
    if (existing.error().value() != ENOENT) return LirnDBError(existing.error());
  }
}

}  // namespace lirndb_storage

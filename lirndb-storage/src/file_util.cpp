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
    // The file that exists first: one system call on every open but the
    // first. O_NOFOLLOW keeps this open from following a link.
    auto existing = lirndb_core::open_file(path, flags | O_NOFOLLOW);
    if (existing.ok()) return std::move(existing).value();
    if (existing.error().value() == ELOOP) {
      return LirnDBError::Io(path.string() + " is a symbolic link");
    }
    if (existing.error().value() != ENOENT) return LirnDBError(existing.error());
    // O_EXCL tells us that this call created the file, which decides
    // whether the directory entry needs an fsync; O_CREAT | O_EXCL never
    // follows a link.
    auto created = lirndb_core::open_file(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (created.ok()) {
      LIRNDB_RETURN_IF_ERROR(lirndb_core::fsync_directory(path.parent_path()));
      return std::move(created).value();
    }
    // Created by another opener between the two opens: open that one.
    if (created.error().value() != EEXIST) return LirnDBError(created.error());
  }
}

bool remove_if_symlink(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) == 0;
}

Status write_marker_file(const std::filesystem::path& path, std::string_view content) {
  auto fd = lirndb_core::open_for_rewrite(path);
  if (!fd.ok() && (fd.error().value() == ELOOP || fd.error().value() == EINVAL) &&
      ::unlink(path.c_str()) == 0) {
    fd = lirndb_core::open_for_rewrite(path);
  }
  auto failed = [&](const std::error_code& ec) {
    return LirnDBError::Io("cannot write " + path.filename().string() + ": " + ec.message());
  };
  if (!fd.ok()) return failed(fd.error());
  if (auto w = lirndb_core::write_all(fd->get(), content); !w.ok()) return failed(w.error());
  if (auto c = fd->close(); !c.ok()) return failed(c.error());
  return {};
}

}  // namespace lirndb_storage

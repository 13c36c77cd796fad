#include "lirndb-core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lirndb_core {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

SysStatus Fd::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(release());
  // EINTR from close leaves the descriptor closed on Linux; not an error.
  if (rc != 0 && errno != EINTR) return errno_code(errno);
  return {};
}

SysResult<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_at(AT_FDCWD, path.c_str(), flags, mode);
}

SysResult<Fd> open_at(int dir, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return errno_code(errno);
  }
}

SysResult<Fd> open_for_rewrite(const std::filesystem::path& path, mode_t mode) {
  LIRNDB_ASSIGN_OR_RETURN(
      Fd fd, open_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_code(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return errno_code(EINVAL);
  for (;;) {
    if (::ftruncate(fd.get(), 0) == 0) return fd;
    if (errno != EINTR) return errno_code(errno);
  }
}

SysStatus write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    if (w == 0) return errno_code(EIO);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

SysStatus fsync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return errno_code(errno);
  }
}

SysStatus fsync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path& d = dir.empty() ? std::filesystem::path(".") : dir;
  LIRNDB_ASSIGN_OR_RETURN(Fd fd, open_file(d, O_RDONLY | O_DIRECTORY));
  return fsync_fd(fd.get());
}

Expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                          const std::function<SysStatus(int fd)>& write,
                                          ReplaceMode mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid());
  // Never through a link planted at the temporary name: the link is
  // removed (not what it names) and the name created afresh.
  auto created = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!created.ok() && created.error().value() == ELOOP && ::unlink(tmp.c_str()) == 0) {
    created = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  }
  if (!created.ok()) return ReplaceError{ReplaceStep::kCreate, created.error()};
  Fd fd = std::move(created).value();
  auto fail = [&](ReplaceStep step, std::error_code code) {
    fd.reset();
    ::unlink(tmp.c_str());
    return ReplaceError{step, code};
  };
  // A writer that throws (out of memory deep in an encoder) passes the
  // exception on, but not the temporary: it is removed on the way out.
  struct RemoveOnThrow {
    const std::filesystem::path& tmp;
    bool armed = true;
    ~RemoveOnThrow() {
      if (armed) ::unlink(tmp.c_str());
    }
  } remove_on_throw{tmp};
  const SysStatus written = write(fd.get());
  remove_on_throw.armed = false;
  if (!written.ok()) return fail(ReplaceStep::kWrite, written.error());
  if (auto s = fsync_fd(fd.get()); !s.ok()) return fail(ReplaceStep::kSync, s.error());
  if (auto s = fd.close(); !s.ok()) return fail(ReplaceStep::kClose, s.error());
  if (mode == ReplaceMode::kReplace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      return fail(ReplaceStep::kPublish, errno_code(errno));
  } else {
    // link() never replaces: losing the race to another creator is success,
    // because that file is equally complete.
    const int rc = ::link(tmp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && err != EEXIST) return ReplaceError{ReplaceStep::kPublish, errno_code(err)};
  }
  if (auto s = fsync_directory(path.parent_path()); !s.ok()) {
    return ReplaceError{ReplaceStep::kSyncDirectory, s.error()};
  }
  return {};
}

}  // namespace lirndb_core

// POSIX file primitives shared by every component: an owning file
// descriptor, complete writes, fsync of a file and of a directory, and the
// write-temporary-fsync-rename sequence that replaces a file so that a crash
// leaves either the old or the new contents under its name.
//
// Errors are the errno of the failing call as a std::error_code in the
// generic category; each component turns it into its own error (storage:
// LirnDBError, which converts from it; the program: IoError::from_errno).
// Interrupted calls (EINTR) are repeated everywhere.
//
// Thread-safety: the functions keep no state and may be called from any
// thread. An Fd is owned by one thread at a time, like any value.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "lirndb-core/expected.h"

namespace lirndb_core {

template <class T>
using SysResult = Expected<T, std::error_code>;
using SysStatus = SysResult<void>;

// The error_code of errno value `err`.
inline std::error_code errno_code(int err) {
  return {err, std::generic_category()};
}

// Owns one open file descriptor and closes it when destroyed. Move-only.
// A negative descriptor means "none".
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the descriptor is the caller's.
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the current descriptor (ignoring close errors) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and reports close's error. Leaves the Fd empty
  // either way (a failed close must not be retried on Linux).
  SysStatus close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; `mode` applies when `flags` has O_CREAT.
SysResult<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// A new descriptor of the file open at `fd` (close-on-exec): the file
// itself, whatever its name leads to by now.
SysResult<Fd> duplicate_fd(int fd);

// openat(2) of `name` relative to the directory open at `dir` (AT_FDCWD:
// the working directory), with O_CLOEXEC added; `mode` as for open_file.
SysResult<Fd> open_at(int dir, const char* name, int flags, mode_t mode = 0666);

// Opens `path` to write it anew, without following a final symlink and
// without changing anything a link leads to: the file is created when
// missing (`mode` before the umask), else opened as it is and cut to
// length 0 only once fstat shows a regular file that has no other name. A
// symlink fails with ELOOP; a FIFO, device, directory or a file with other
// hard links with EINVAL, untouched. The open is non-blocking, so a FIFO
// without a reader cannot stall it (regular files ignore the flag); the
// descriptor is at offset 0.
SysResult<Fd> open_for_rewrite(const std::filesystem::path& path, mode_t mode = 0666);

// Writes all `n` bytes, repeating short writes. A write that makes no
// progress is EIO. On failure some prefix of the bytes may be in the file.
SysStatus write_all(int fd, const void* data, size_t n);
inline SysStatus write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

// fsync(2) of an open descriptor.
SysStatus fsync_fd(int fd);

// Forces a directory's entries (files created, removed or renamed in it) to
// stable storage. An empty path is the current directory.
SysStatus fsync_directory(const std::filesystem::path& dir);

// The step of replace_file that failed; callers word their own messages.
enum class ReplaceStep { kCreate, kWrite, kSync, kClose, kPublish, kSyncDirectory };

struct ReplaceError {
  ReplaceStep step;
  // The system error, or for kWrite the writer's own (which may be an
  // empty code when the writer keeps its own account of the failure).
  std::error_code code;
};

enum class ReplaceMode {
  kReplace,       // rename over `path`: the new contents win
  kKeepExisting,  // link to `path`: an existing file stays, and that is success
};

// Writes a file that takes the name `path` in one step. The bytes go to a
// new file that nothing else can have opened: an unnamed file in the
// directory (O_TMPFILE) where the file system has them, else one created
// exclusively (O_EXCL, never through a link) under "<path>.tmp.<random>", a
// fresh random name when one is taken. No existing file is ever opened, so a
// FIFO or a link planted at any name neither stalls nor redirects the call.
// The file is open read-write (mode 0666 before the umask) for `write(fd)`,
// then fsynced, closed and published under `path`: kKeepExisting links it
// there; kReplace links an unnamed file to a random name first and renames
// that over `path`. Last the directory is fsynced.
//
// On failure before publishing, the temporary is gone and `path` is
// untouched; so too when `write` throws (the exception passes through).
// kSyncDirectory means the new file is in place but its name may not
// survive a crash yet. While a temporary has a name, that name is listed
// for remove_pending_temporaries.
Expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                          const std::function<SysStatus(int fd)>& write,
                                          ReplaceMode mode = ReplaceMode::kReplace);

// replace_file of `name` (one component) in the directory open at `dir`,
// with the directory's fsync on that descriptor.
Expected<void, ReplaceError> replace_file_at(int dir, const std::string& name,
                                             const std::function<SysStatus(int fd)>& write,
                                             ReplaceMode mode = ReplaceMode::kReplace);

// The fallback of replace_file where unnamed files are refused: creates
// "<name>.tmp.<random>" in `dir` with O_CREAT|O_EXCL|O_NOFOLLOW, read-write,
// a fresh random name on EEXIST. Sets *created to the name used.
SysResult<Fd> create_exclusive_temporary(int dir, const std::string& name, std::string* created);

// Unlinks every temporary of a running replace_file in this process that
// has a name at this moment. Async-signal-safe: for the handler of a signal
// that then ends the process (the replace_file calls do not go on
// afterwards, and a name being listed as the handler runs may be missed).
void remove_pending_temporaries() noexcept;

}  // namespace lirndb_core

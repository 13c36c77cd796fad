#include "lirndb-core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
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

SysResult<Fd> duplicate_fd(int fd) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno_code(errno);
  return Fd(dup);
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
  // No path is made (it would allocate): a rewrite of the log calls this
  // after its rename, where nothing but the fsync may fail.
  LIRNDB_ASSIGN_OR_RETURN(
      Fd fd, open_at(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY));
  return fsync_fd(fd.get());
}

namespace {

// Names that replace_file temporaries have right now, for a signal handler
// to remove. A slot is claimed by its owner (kFree -> kFilling -> kListed),
// taken by the handler (kListed -> kRemoving -> kRemoved) or given back by
// the owner (kListed -> kFree; after kRemoved, once the handler is done
// with its descriptor). Lock-free atomics only, so the handler may read
// them at any moment. A call that finds every slot taken lists nothing.
enum SlotState : int { kFree, kFilling, kListed, kRemoving, kRemoved };
struct PendingSlot {
  std::atomic<int> state{kFree};
  int dir = -1;
  char name[320] = {};
};
PendingSlot g_pending[16];

class PendingName {
 public:
  PendingName(int dir, const std::string& name) {
    if (name.size() >= sizeof g_pending[0].name) return;
    for (PendingSlot& s : g_pending) {
      int expected = kFree;
      if (!s.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) continue;
      s.dir = dir;
      std::memcpy(s.name, name.c_str(), name.size() + 1);
      s.state.store(kListed, std::memory_order_release);
      slot_ = &s;
      return;
    }
  }
  PendingName(const PendingName&) = delete;
  PendingName& operator=(const PendingName&) = delete;
  ~PendingName() {
    if (slot_ == nullptr) return;
    int expected = kListed;
    if (slot_->state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) return;
    // A handler is removing the name with our directory descriptor, and the
    // process ends once it is done; the descriptor must stay open until then.
    while (slot_->state.load(std::memory_order_acquire) == kRemoving) {
    }
    slot_->state.store(kFree, std::memory_order_release);
  }

 private:
  PendingSlot* slot_ = nullptr;
};

// 64 bits no other process can guess: the kernel's random bytes, mixed with
// a per-process counter so two names of one call differ even without them.
std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    r = static_cast<uint64_t>(t.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::getpid())
                                                                       << 32;
  }
  r ^= counter.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
  return buf;
}

// A name that a fresh file can take: the file systems' names can go up to
// 255 bytes, and every candidate is tried this many times before giving up.
constexpr int kNameAttempts = 64;

// The path by which linkat gives an unnamed file its first name.
std::string proc_fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// An unnamed file in `dir`, or nothing when the file system (or a missing
// /proc, through which it is linked) does not allow one. Other failures
// are the caller's.
SysResult<Fd> open_unnamed(int dir) {
  for (;;) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      Fd out(fd);
      struct stat st;
      if (::stat(proc_fd_path(fd).c_str(), &st) != 0) return Fd();
      return out;
    }
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return Fd();
    return errno_code(errno);
  }
}

}  // namespace

SysResult<Fd> create_exclusive_temporary(int dir, const std::string& name, std::string* created) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string tmp = name + ".tmp." + random_suffix();
    auto fd = open_at(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd.ok()) {
      *created = std::move(tmp);
      return fd;
    }
    if (fd.error().value() != EEXIST) return fd.error();
  }
  return errno_code(EEXIST);
}

void remove_pending_temporaries() noexcept {
  for (PendingSlot& s : g_pending) {
    int expected = kListed;
    if (!s.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acq_rel)) continue;
    ::unlinkat(s.dir, s.name, 0);
    s.state.store(kRemoved, std::memory_order_release);
  }
}

Expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                          const std::function<SysStatus(int fd)>& write,
                                          ReplaceMode mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto opened = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!opened.ok()) return ReplaceError{ReplaceStep::kCreate, opened.error()};
  return replace_file_at(opened->get(), path.filename().native(), write, mode);
}

Expected<void, ReplaceError> replace_file_at(int dir, const std::string& name,
                                             const std::function<SysStatus(int fd)>& write,
                                             ReplaceMode mode) {
  auto unnamed = open_unnamed(dir);
  if (!unnamed.ok()) return ReplaceError{ReplaceStep::kCreate, unnamed.error()};
  Fd fd = std::move(unnamed).value();
  // Without an unnamed file, a named one: listed from before it exists
  // until it is gone, so a terminating signal never leaves it behind.
  std::string tmp;
  std::optional<PendingName> listed;
  if (!fd.valid()) {
    auto made = create_exclusive_temporary(dir, name, &tmp);
    if (!made.ok()) return ReplaceError{ReplaceStep::kCreate, made.error()};
    fd = std::move(made).value();
    listed.emplace(dir, tmp);
  }
  const bool named = !tmp.empty();
  auto fail = [&](ReplaceStep step, std::error_code code) {
    fd.reset();
    if (!tmp.empty()) ::unlinkat(dir, tmp.c_str(), 0);
    return ReplaceError{step, code};
  };
  // A writer that throws (out of memory deep in an encoder) passes the
  // exception on, but not the temporary: it is removed on the way out.
  struct RemoveOnThrow {
    int dir;
    const std::string& tmp;
    bool armed = true;
    ~RemoveOnThrow() {
      if (armed && !tmp.empty()) ::unlinkat(dir, tmp.c_str(), 0);
    }
  } remove_on_throw{dir, tmp};
  const SysStatus written = write(fd.get());
  remove_on_throw.armed = false;
  if (!written.ok()) return fail(ReplaceStep::kWrite, written.error());
  if (auto s = fsync_fd(fd.get()); !s.ok()) return fail(ReplaceStep::kSync, s.error());

  if (!named) {
    // The unnamed file takes its first name by linkat, which never replaces.
    const std::string from = proc_fd_path(fd.get());
    auto link_as = [&](const std::string& to) {
      return ::linkat(AT_FDCWD, from.c_str(), dir, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    };
    if (mode == ReplaceMode::kKeepExisting) {
      // Losing the race to another creator is success: that file is
      // equally complete.
      const int err = link_as(name);
      if (err != 0 && err != EEXIST) return fail(ReplaceStep::kPublish, errno_code(err));
    } else {
      int err = EEXIST;
      for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
        std::string candidate = name + ".tmp." + random_suffix();
        listed.emplace(dir, candidate);
        err = link_as(candidate);
        if (err == 0) tmp = std::move(candidate);
      }
      if (err != 0) {
        listed.reset();
        return fail(ReplaceStep::kPublish, errno_code(err));
      }
      if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        return fail(ReplaceStep::kPublish, errno_code(errno));
      }
    }
    // fsync succeeded: a later close has nothing left to report.
    fd.reset();
  } else {
    if (auto s = fd.close(); !s.ok()) return fail(ReplaceStep::kClose, s.error());
    if (mode == ReplaceMode::kReplace) {
      if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        return fail(ReplaceStep::kPublish, errno_code(errno));
      }
    } else {
      const int rc = ::linkat(dir, tmp.c_str(), dir, name.c_str(), 0);
      const int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      if (rc != 0 && err != EEXIST) return ReplaceError{ReplaceStep::kPublish, errno_code(err)};
    }
  }
  listed.reset();
  if (auto s = fsync_fd(dir); !s.ok()) return ReplaceError{ReplaceStep::kSyncDirectory, s.error()};
  return {};
}

}  // namespace lirndb_core

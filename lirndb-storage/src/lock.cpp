/*
 * Guards a database directory with a flock on the directory's own descriptor and keeps a pid file
 * inside it. DatabaseLock::acquire takes the flock through DirectoryLock::exclusive and only then
 * replaces the pid file; release goes the other way, file first and lock last. Shared holders use
 * DirectoryLock alone, where alone() must be followed by retake_shared(). The exclusive path
 * reports a failure as a LirnDBError and, if asked, as a LockError too.
 */
#include "lirndb-storage/src/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "lirndb-storage/src/file_util.h"

namespace lirndb_storage {

using lirndb_core::Fd;
using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

// ---------------------------------------------------------------- LockError

LockError LockError::Locked(std::optional<uint32_t> pid, std::filesystem::path lock_file) {
  LockError e(Kind::Locked);
  e.pid_ = pid;
  e.text_ = lock_file.string();
  return e;
}

LockError LockError::Timeout(std::chrono::nanoseconds waited, std::chrono::nanoseconds timeout) {
  LockError e(Kind::Timeout);
  e.waited_ = waited;
  e.timeout_ = timeout;
  return e;
}

LockError LockError::StaleLock(uint32_t pid) {
  LockError e(Kind::StaleLock);
  e.pid_ = pid;
  return e;
}

LockError LockError::Io(std::string os_text) {
  LockError e(Kind::Io);
  e.text_ = std::move(os_text);
  return e;
}

std::string LockError::to_string() const {
  switch (kind_) {
    case Kind::Locked:
      if (pid_)
        return fmt::format("Database is locked by process {} (lock file: {})", *pid_, text_);
      return fmt::format("Database is locked (lock file: {})", text_);
    case Kind::Timeout:
      return fmt::format("Lock acquisition timed out after {} (timeout: {})",
                         format_duration_short(waited_), format_duration_short(timeout_));
    case Kind::StaleLock:
      return fmt::format("Stale lock detected from crashed process {}", pid_.value_or(0));
    case Kind::Io:
      return fmt::format("Lock I/O error: {}", text_);
  }
  return {};
}

std::string format_duration_short(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints as "0ns".
  const uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  // Integer part and 9-digit-scaled fraction in the largest unit that is >= 1.
  uint64_t whole, frac, digits;
  const char* unit;
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, frac = ns % 1'000'000'000, digits = 9, unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, frac = ns % 1'000'000, digits = 6, unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, frac = ns % 1'000, digits = 3, unit = "\xC2\xB5s";
  } else {
    return fmt::format("{}ns", ns);
  }
  // Without this return a whole value would end in a bare point, as in "5.s".
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  // Zero padding keeps the fraction's place value: 1,050,000 ns gives whole 1 and frac 50000,
  // padded to "050000" and trimmed to "05", so the text is "1.05ms"; unpadded it would read
  // "1.5ms".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

// ------------------------------------------------------------ DirectoryLock

namespace {

// The directory `dir`, made if missing, opened read-only (O_DIRECTORY:
// anything else fails).
Result<Fd> open_directory(const std::filesystem::path& dir) {
  LIRNDB_RETURN_IF_ERROR(make_directories(dir));
  auto fd = lirndb_core::open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return LirnDBError(fd.error());
  return std::move(fd).value();
}

// flock(fd, op | LOCK_NB), retried on EINTR: 0, or the errno of the refusal
// (EWOULDBLOCK when another holder has it).
int try_flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

Result<DirectoryLock> DirectoryLock::exclusive(const std::filesystem::path& dir,
                                               std::chrono::nanoseconds timeout,
                                               LockError* detail) {
  auto fail = [&](LockError e) -> LirnDBError {
    // The text is taken before e is moved into `detail`.
    LirnDBError out = LirnDBError::Lock(e.to_string());
    if (detail) *detail = std::move(e);
    return out;
  };
  auto opened = open_directory(dir);
  if (!opened.ok()) return fail(LockError::Io(opened.error().message()));
  Fd fd = std::move(opened).value();
  // The deadline is checked after a failed attempt, so a zero timeout still gets one try. With 250
  // ms and a lock that stays taken, tries fall at about 0, 100, 200 and 300 ms, and the last one
  // gives up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int err = try_flock(fd.get(), LOCK_EX);
    if (err == 0) return DirectoryLock(std::move(fd), /*exclusive=*/true);
    if (err != EWOULDBLOCK) return fail(LockError::Io(LirnDBError::FromErrno(err).message()));
    // A live holder, exclusive or multi-process, has the directory.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(LockError::Timeout(timeout, timeout));
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

Result<DirectoryLock> DirectoryLock::shared(const std::filesystem::path& dir) {
  LIRNDB_ASSIGN_OR_RETURN(Fd fd, open_directory(dir));
  if (int err = try_flock(fd.get(), LOCK_SH); err != 0) {
    if (err == EWOULDBLOCK) return LirnDBError::DatabaseLocked();
    return LirnDBError::FromErrno(err);
  }
  return DirectoryLock(std::move(fd), /*exclusive=*/false);
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // The old lock goes first, while exclusive_ still describes it, since release() reads that
    // flag to decide on LOCK_UN. The self-check keeps a self-assignment from dropping the lock.
    release();
    fd_ = std::move(other.fd_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

bool DirectoryLock::alone() {
  // Any refusal counts as not alone, including errors other than EWOULDBLOCK.
  return try_flock(fd_.get(), LOCK_EX) == 0;
}

Status DirectoryLock::retake_shared() {
  constexpr int kAttempts = 50;
  for (int attempt = 1;; ++attempt) {
    const int err = try_flock(fd_.get(), LOCK_SH);
    if (err == 0) return {};
    if (err != EWOULDBLOCK) return LirnDBError::FromErrno(err);
    // The last attempt returns without sleeping, so 50 tries are spaced by 49 sleeps of at least 1
    // ms.
    if (attempt == kAttempts) return LirnDBError::DatabaseLocked();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DirectoryLock::release() {
  if (!fd_.valid()) return;
  if (exclusive_) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

// ------------------------------------------------------------- DatabaseLock

std::optional<uint32_t> DatabaseLock::read_pid(int fd) {
  // A pid line is a few bytes; anything longer is not a pid.
  char buf[64];
  size_t n = 0;
  while (n < sizeof buf) {
    ssize_t r = ::pread(fd, buf + n, sizeof buf - n, static_cast<off_t>(n));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  // A full buffer may hold cut-off text, so 64 bytes or more give no pid.
  if (n == sizeof buf) return std::nullopt;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = n;
  while (b < e && space(buf[b])) ++b;
  while (e > b && space(buf[e - 1])) --e;
  // One sign is skipped after trimming, so " +42\n" gives 42, while a lone "+" leaves nothing and
  // is refused below.
  if (b < e && buf[b] == '+') ++b;
  if (b == e) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
    // Checked after each digit, so v is at most 4294967295 before the next step and v * 10 + 9
    // cannot overflow 64 bits; "4294967296" is refused at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

Status DatabaseLock::write_pid(int fd, uint32_t pid) {
  // Truncating first removes the tail of a longer old text: "42\n" written over "12345\n" would
  // otherwise leave "42\n45\n".
  if (::ftruncate(fd, 0) != 0) return LirnDBError::FromErrno(errno);
  const std::string text = fmt::format("{}\n", pid);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return LirnDBError::FromErrno(errno);
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return LirnDBError::FromErrno(errno);
  return {};
}

Result<DatabaseLock::FileId> DatabaseLock::write_pid_file(const std::filesystem::path& path,
                                                          uint32_t pid) {
  // The lock is held, so no holder of this library writes the name
  // meanwhile; a few attempts cover anyone else re-creating it at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LirnDBError::FromErrno(errno);
    // O_EXCL makes the open fail if anything has taken the name since the unlink, so nothing found
    // there is written through; that case starts the next attempt.
    auto created = lirndb_core::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!created.ok()) {
      if (created.error().value() == EEXIST) continue;
      return LirnDBError(created.error());
    }
    const Fd fd = std::move(created).value();
    LIRNDB_RETURN_IF_ERROR(write_pid(fd.get(), pid));
    // write_pid synced the file's contents; syncing the directory makes its new name durable.
    if (auto synced = lirndb_core::fsync_directory(path.parent_path()); !synced.ok()) {
      return LirnDBError(synced.error());
    }
    struct stat st {};
    // Asked of the open descriptor, not the path, so the recorded device and inode are those of
    // the file created here even if the name has been replaced since.
    if (::fstat(fd.get(), &st) != 0) return LirnDBError::FromErrno(errno);
    return FileId{st.st_dev, st.st_ino};
  }
  return LirnDBError::Io(
      fmt::format("{} keeps being re-created by another process", path.string()));
}

Result<DatabaseLock> DatabaseLock::acquire(const std::filesystem::path& dir,
                                           std::chrono::nanoseconds timeout, LockError* detail) {
  LIRNDB_ASSIGN_OR_RETURN(DirectoryLock directory, DirectoryLock::exclusive(dir, timeout, detail));
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const std::filesystem::path path = dir / kFileName;
  auto written = write_pid_file(path, pid);
  // Returning from here destroys the local `directory`, so a failed acquire does not keep the
  // lock.
  if (!written.ok()) {
    LockError e = LockError::Io(written.error().message());
    LirnDBError out = LirnDBError::Lock(e.to_string());
    if (detail) *detail = std::move(e);
    return out;
  }
  return DatabaseLock(path, std::move(directory), *written, pid);
}

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept
    : path_(std::move(other.path_)),
      directory_(std::move(other.directory_)),
      written_(other.written_),
      pid_(other.pid_) {}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    // The old file and lock must go while path_ and written_ still describe them; once
    // overwritten, release() would look at the other holder's file.
    release();
    path_ = std::move(other.path_);
    directory_ = std::move(other.directory_);
    written_ = other.written_;
    pid_ = other.pid_;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  release();
}

void DatabaseLock::release() {
  // Once the lock is gone the path may belong to a new holder, so a repeated call returns before
  // looking at it.
  if (!directory_.held()) return;
  // Unlinked while still locked, so the next holder never finds this
  // holder's pid there. Only the file this holder wrote is removed.
  struct stat st {};
  // lstat looks at the name itself, so a symlink put there is not followed to its target.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == written_.dev && st.st_ino == written_.ino) {
    ::unlink(path_.c_str());
  }
  directory_.release();
}

}  // namespace lirndb_storage

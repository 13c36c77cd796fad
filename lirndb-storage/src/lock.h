// DatabaseLock: one process at a time opens a database directory in the
// ordinary (single-process) mode.
//
// Protocol:
// - The lock is an exclusive flock on the directory itself, asked for
//   without blocking and retried every 100 ms until the deadline
//   (LockError::Timeout). The directory is the one inode that no removal or
//   replacement of a file inside it can take from its holder; the processes
//   of multi-process mode hold it shared (process_coordination.h). A dead
//   holder's flock is gone with its descriptors: a stale lock is simply
//   taken.
// - Once held, "<dir>/.lock" is written anew with the holder's pid in
//   decimal and a line feed ("{}\n"), fsynced, for operators to read.
//   Whatever was at the name (a file left by a holder that died, a symlink,
//   a hard link to a file elsewhere) is unlinked first, never written
//   through, so a file outside the directory is never touched. The file
//   locks nothing: removing or replacing it changes nothing for a holder.
// - Release unlinks .lock if it is still the file this holder wrote, then
//   unlocks and closes the directory.
// Every descriptor is O_CLOEXEC; creating .lock fsyncs the directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"

namespace lirndb_storage {

// Why an acquisition failed. Display texts:
//   Locked    "Database is locked by process {} (lock file: {})", or without a
//             pid "Database is locked (lock file: {})"
//   Timeout   "Lock acquisition timed out after {} (timeout: {})"
//   StaleLock "Stale lock detected from crashed process {}"
//   Io        "Lock I/O error: {}"
// The acquisition below produces Timeout and Io only.
class LockError {
 public:
  enum class Kind { Locked, Timeout, StaleLock, Io };

  static LockError Locked(std::optional<uint32_t> pid, std::filesystem::path lock_file);
  static LockError Timeout(std::chrono::nanoseconds waited, std::chrono::nanoseconds timeout);
  static LockError StaleLock(uint32_t pid);
  static LockError Io(std::string os_text);

  // An empty Io error, to be overwritten (out-parameters).
  LockError() : kind_(Kind::Io) {}

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  explicit LockError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<uint32_t> pid_;
  std::string text_;  // lock file path or I/O text
  std::chrono::nanoseconds waited_{0};
  std::chrono::nanoseconds timeout_{0};
};

// The inode every lock on the database directory `dir` is taken on: the
// directory itself, opened read-only (O_DIRECTORY: anything else fails).
lirndb_core::Result<lirndb_core::Fd> open_lock_directory(const std::filesystem::path& dir);
// flock(fd, op | LOCK_NB), retried on EINTR: 0, or the errno of the refusal
// (EWOULDBLOCK when another holder has it).
int try_flock(int fd, int op);

// A duration in its short form with unit: "5s", "1.5s", "100ms", "250µs",
// "7ns" (fraction digits trimmed).
std::string format_duration_short(std::chrono::nanoseconds d);

// The held lock. Move-only; released by release() or the destructor.
class DatabaseLock {
 public:
  static constexpr const char* kFileName = ".lock";
  static constexpr std::chrono::milliseconds kRetryInterval{100};
  static constexpr std::chrono::seconds kDefaultTimeout{5};

  // Creates `dir` (with missing ancestors) and takes its lock, retrying until
  // `timeout` has passed. A failure is LirnDBError::Lock carrying the
  // LockError's display text; `detail`, when given, receives the LockError.
  static lirndb_core::Result<DatabaseLock> acquire(const std::filesystem::path& dir,
                                                   std::chrono::nanoseconds timeout,
                                                   LockError* detail = nullptr);

  // The pid the lock file names: rewinds `fd`, reads it whole, trims white
  // space, accepts one leading '+', parses a decimal u32; none otherwise.
  static std::optional<uint32_t> read_pid(int fd);
  // Cuts the file to 0, writes "{pid}\n", fsyncs. Io error on failure.
  static lirndb_core::Status write_pid(int fd, uint32_t pid);

  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  ~DatabaseLock();

  // Unlinks the pid file (if it is still the one written), unlocks and
  // closes the directory. Idempotent; a failed unlink is ignored.
  void release();

  bool held() const { return dir_fd_.valid(); }
  // The pid file, "<dir>/.lock".
  const std::filesystem::path& path() const { return path_; }
  uint32_t pid() const { return pid_; }

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  DatabaseLock(std::filesystem::path path, lirndb_core::Fd dir_fd, FileId written, uint32_t pid)
      : path_(std::move(path)), dir_fd_(std::move(dir_fd)), written_(written), pid_(pid) {}
  // Puts a new pid file at `path` in place of whatever is there.
  static lirndb_core::Result<FileId> write_pid_file(const std::filesystem::path& path,
                                                    uint32_t pid);

  std::filesystem::path path_;
  lirndb_core::Fd dir_fd_;  // the directory, flocked exclusively
  FileId written_;          // the pid file this holder wrote
  uint32_t pid_ = 0;
};

}  // namespace lirndb_storage

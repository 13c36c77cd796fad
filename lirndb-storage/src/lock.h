// DatabaseLock: one process at a time opens a database directory in the
// ordinary (single-process) mode.
//
// Protocol on "<dir>/.lock":
// - An acquirer opens (creating) the file and asks for an exclusive flock
//   without blocking. A granted flock makes it the holder, whatever pid the
//   file names (a dead holder's flock is gone with its descriptors: that is
//   a stale lock, taken over by rewriting the pid).
// - A refused flock means a live open file holds it. Its file is never
//   deleted or replaced; the acquirer retries every 100 ms until its
//   deadline, then fails with LockError::Timeout.
// - After the flock is granted the acquirer checks that the locked file is
//   still the one at the path (same inode); a releaser may have unlinked it.
// - The holder writes its pid in decimal and a line feed ("{}\n"), fsynced.
// - Release unlinks the file, then unlocks and closes it.
// Every descriptor is O_CLOEXEC; creating the file fsyncs the directory.
#pragma once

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

  // Unlinks the lock file (if it is still ours), unlocks and closes it.
  // Idempotent; a failed unlink is ignored.
  void release();

  bool held() const { return fd_.valid(); }
  const std::filesystem::path& path() const { return path_; }
  uint32_t pid() const { return pid_; }

 private:
  DatabaseLock(std::filesystem::path path, lirndb_core::Fd fd, uint32_t pid)
      : path_(std::move(path)), fd_(std::move(fd)), pid_(pid) {}

  std::filesystem::path path_;
  lirndb_core::Fd fd_;
  uint32_t pid_ = 0;
};

}  // namespace lirndb_storage

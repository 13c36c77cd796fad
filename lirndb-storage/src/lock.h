// The locks on a database directory.
//
// DirectoryLock: every open of a database directory holds a flock on the
// directory itself, the one inode that no removal or replacement of a file
// inside it can take from its holder. An ordinary (single-process) open
// holds it exclusively, each multi-process handle (ConcurrentMvcc) shared,
// so the two modes never have one directory open together; a shared holder
// that gets it exclusively for a moment knows that no other process has the
// directory open (DirectoryLock::alone). A dead holder's flock is gone with
// its descriptors: a stale lock is simply taken. Taking it is where an open
// creates the directory (with missing ancestors).
//
// DatabaseLock: the exclusive lock of an ordinary open, with the pid text
// for operators on top of it.
// - The lock is asked for without blocking and retried every 100 ms until
//   the deadline (LockError::Timeout).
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

// A duration in its short form with unit: "5s", "1.5s", "100ms", "250µs",
// "7ns" (fraction digits trimmed).
std::string format_duration_short(std::chrono::nanoseconds d);

// The flock on a database directory, exclusive or shared. Move-only;
// released by release() or the destructor.
class DirectoryLock {
 public:
  static constexpr std::chrono::milliseconds kRetryInterval{100};

  // Creates `dir`, opens it and takes it exclusively, asking without
  // blocking every kRetryInterval until `timeout` has passed (meanwhile a
  // live holder, exclusive or multi-process, has it). A failure is
  // LirnDBError::Lock carrying the LockError's display text (Timeout, or Io
  // when the directory cannot be made or opened); `detail`, when given,
  // receives the LockError.
  static lirndb_core::Result<DirectoryLock> exclusive(const std::filesystem::path& dir,
                                                      std::chrono::nanoseconds timeout,
                                                      LockError* detail = nullptr);
  // Creates `dir`, opens it and takes it shared, in one attempt:
  // DatabaseLocked while an exclusive holder has it, the system's error
  // when the directory cannot be made or opened.
  static lirndb_core::Result<DirectoryLock> shared(const std::filesystem::path& dir);

  DirectoryLock() = default;
  DirectoryLock(DirectoryLock&& other) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() { release(); }

  // For a shared holder: true when no other process holds the directory,
  // which this holder then holds exclusively (no process has the
  // directory's files open or mapped) until retake_shared(). flock turns a
  // shared lock into an exclusive one by dropping it first, so the shared
  // lock is spent either way: retake_shared() follows.
  bool alone();
  // The shared lock again after alone(). Another multi-process opener may
  // hold the directory exclusively for the moment of its own check
  // (microseconds); an exclusive open holds it for its life. So
  // DatabaseLocked is retried for a little while (50 ms) before it is
  // believed.
  lirndb_core::Status retake_shared();

  // Closes the directory. An exclusive lock is unlocked first, so that a
  // child forked meanwhile, which shares the descriptor's lock, does not
  // keep it; a shared one is only closed, and such a child keeps its share.
  // Idempotent.
  void release();

  bool held() const { return fd_.valid(); }

 private:
  DirectoryLock(lirndb_core::Fd fd, bool exclusive) : fd_(std::move(fd)), exclusive_(exclusive) {}

  lirndb_core::Fd fd_;  // the directory, flocked
  bool exclusive_ = false;
};

// The exclusive lock with its pid file. Move-only; released by release() or
// the destructor.
class DatabaseLock {
 public:
  static constexpr const char* kFileName = ".lock";
  static constexpr std::chrono::seconds kDefaultTimeout{5};

  // Takes the directory's lock exclusively (DirectoryLock::exclusive, which
  // creates `dir`), then writes the pid file. A failure is LirnDBError::Lock
  // carrying the LockError's display text; `detail`, when given, receives
  // the LockError.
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

  bool held() const { return directory_.held(); }
  // The pid file, "<dir>/.lock".
  const std::filesystem::path& path() const { return path_; }
  uint32_t pid() const { return pid_; }

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  DatabaseLock(std::filesystem::path path, DirectoryLock directory, FileId written, uint32_t pid)
      : path_(std::move(path)), directory_(std::move(directory)), written_(written), pid_(pid) {}
  // Puts a new pid file at `path` in place of whatever is there.
  static lirndb_core::Result<FileId> write_pid_file(const std::filesystem::path& path,
                                                    uint32_t pid);

  std::filesystem::path path_;
  DirectoryLock directory_;  // held exclusively
  FileId written_;           // the pid file this holder wrote
  uint32_t pid_ = 0;
};

}  // namespace lirndb_storage

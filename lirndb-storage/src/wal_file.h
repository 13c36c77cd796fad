// WalFile: the append side of the log file, as a seam.
//
// TxnWal does every write, fsync and truncate of wal.log through this
// interface, so tests can substitute a file that fails (EIO, ENOSPC, short
// writes) at chosen points. Reads of the log go through duplicates of its
// descriptor (duplicate()), so they read the file written, whatever is at
// the name by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"

namespace lirndb_storage {

class WalFile {
 public:
  virtual ~WalFile() = default;

  // Appends all `n` bytes at the end of the file. On failure any prefix of the
  // bytes may have been written; the caller rolls back with truncate().
  virtual lirndb_core::Status append(const char* data, size_t n) = 0;

  // Forces the file's data and metadata to stable storage (fsync).
  virtual lirndb_core::Status sync() = 0;

  // Cuts the file to `size` bytes; later appends start there.
  virtual lirndb_core::Status truncate(uint64_t size) = 0;

  // A new descriptor of the same open file (close-on-exec), used only to
  // read it (pread, fstat): the name is not looked up again.
  virtual lirndb_core::Result<lirndb_core::Fd> duplicate() const = 0;

  // The file's length and link count (fstat of its descriptor).
  struct Stat {
    uint64_t size = 0;
    uint64_t links = 0;
  };
  virtual lirndb_core::Result<Stat> stat() const = 0;
};

// Opens (creating when missing) the file behind a WalFile. The default opens
// a POSIX file; tests pass one that wraps it and injects faults.
using WalFileOpener =
    std::function<lirndb_core::Result<std::unique_ptr<WalFile>>(const std::filesystem::path&)>;

// The POSIX file: opened O_RDWR | O_APPEND | O_CLOEXEC, created with mode 0666
// before the umask; a newly created file's directory is fsynced.
lirndb_core::Result<std::unique_ptr<WalFile>> open_posix_wal_file(
    const std::filesystem::path& path);

}  // namespace lirndb_storage

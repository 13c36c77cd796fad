/*
 * Backs the log's writer with one POSIX descriptor, opened here and held for the object's life,
 * and turns failed system calls into error results.
 */
#include "lirndb-storage/src/wal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lirndb-core/posix_file.h"
#include "lirndb-storage/src/file_util.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

class PosixWalFile final : public WalFile {
 public:
  explicit PosixWalFile(lirndb_core::Fd fd) : fd_(std::move(fd)) {}
  PosixWalFile(const PosixWalFile&) = delete;
  PosixWalFile& operator=(const PosixWalFile&) = delete;

  Status append(const char* data, size_t n) override {
    return Status(lirndb_core::write_all(fd_.get(), data, n));
  }

  Status sync() override { return Status(lirndb_core::fsync_fd(fd_.get())); }

  Status truncate(uint64_t size) override {
    // off_t is signed, so a larger size would turn negative in the cast below.
    if (size > static_cast<uint64_t>(INT64_MAX)) return LirnDBError::FromErrno(EFBIG);
    int rc;
    // A signal may interrupt the call; the length is absolute, so repeating it is harmless.
    do {
      rc = ::ftruncate(fd_.get(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return LirnDBError::FromErrno(errno);
    return {};
  }

  Result<Stat> stat() const override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return LirnDBError::FromErrno(errno);
    // The link count shows whether the file has another name besides the log's.
    return Stat{st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0,
                static_cast<uint64_t>(st.st_nlink)};
  }

  Result<lirndb_core::Fd> duplicate() const override {
    auto dup = lirndb_core::duplicate_fd(fd_.get());
    if (!dup.ok()) return LirnDBError(dup.error());
    return std::move(dup).value();
  }

 private:
  const lirndb_core::Fd fd_;
};

}  // namespace

Result<std::unique_ptr<WalFile>> open_posix_wal_file(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end, so after a truncate the next append continues at
  // the new length without a seek. Reading is needed too, as compaction replays the log through a
  // duplicate.
  LIRNDB_ASSIGN_OR_RETURN(lirndb_core::Fd fd, open_or_create(path, O_RDWR | O_APPEND));
  return std::unique_ptr<WalFile>(new PosixWalFile(std::move(fd)));
}

}  // namespace lirndb_storage

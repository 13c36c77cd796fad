/*
 * Hands out log bytes in order, from memory or from a descriptor read with pread into a buffer.
 * Both kinds share the window [pos_, end_): a memory reader's covers all its data from the start,
 * a file reader's begins empty and is refilled when a read outruns it. In a file reader, file_pos_
 * - offset_ is what the window still holds, and read_exact and seek must keep that true.
 */
#include "lirndb-storage/src/wal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

// Loops because one pread may return fewer bytes than asked. Reaching the end of the file is not
// an error here: the status is OK with *got below n, so callers compare the two.
Status pread_all(int fd, uint64_t offset, char* dst, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = ::pread(fd, dst + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return LirnDBError::FromErrno(errno);
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

LirnDBError wal_end_of_data_error() {
  return LirnDBError::Io("unexpected end of file");
}

WalReader::WalReader(std::string_view data)
    : mem_(data.data()), size_(data.size()), pos_(data.data()), end_(data.data() + data.size()) {}

WalReader::WalReader(lirndb_core::Fd fd, uint64_t size, size_t buffer_size)
    : fd_(std::move(fd)), size_(size), buf_(new char[buffer_size]), buf_cap_(buffer_size) {}

WalReader::~WalReader() = default;

Result<std::unique_ptr<WalReader>> WalReader::open_file(const std::filesystem::path& path,
                                                        size_t buffer_size) {
  LIRNDB_ASSIGN_OR_RETURN(lirndb_core::Fd fd, lirndb_core::open_file(path, O_RDONLY));
  return open_fd(std::move(fd), buffer_size);
}

Result<std::unique_ptr<WalReader>> WalReader::open_fd(lirndb_core::Fd fd, size_t buffer_size) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return LirnDBError::FromErrno(errno);
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::unique_ptr<WalReader>(
      new WalReader(std::move(fd), size, std::max<size_t>(buffer_size, 64)));
}

void WalReader::seek(uint64_t offset) {
  offset_ = std::min(offset, size_);
  if (!fd_.valid()) {
    pos_ = mem_ + offset_;
  } else {
    file_pos_ = offset_;
    // Bytes left in the window belong to the old position, so it is emptied and the next read
    // fetches at file_pos_.
    pos_ = end_ = nullptr;
  }
}

Status WalReader::read_exact(char* dst, size_t n) {
  const size_t avail = static_cast<size_t>(end_ - pos_);
  if (n <= avail) {
    if (n != 0) std::memcpy(dst, pos_, n);
    pos_ += n;
    offset_ += n;
    return {};
  }
  if (n > remaining()) return wal_end_of_data_error();
  // Only a file reader gets here: a memory reader's window is all its data.
  if (avail != 0) std::memcpy(dst, pos_, avail);
  dst += avail;
  n -= avail;
  offset_ += avail;
  pos_ = end_;
  size_t got = 0;
  // With an 8192-byte buffer and 100 bytes in the window, a read of 10000 takes those 100 and
  // reads 9900 straight into dst, while a read of 5000 refills the buffer for its other 4900.
  if (n >= buf_cap_) {
    LIRNDB_RETURN_IF_ERROR(pread_all(fd_.get(), file_pos_, dst, n, &got));
    file_pos_ += got;
    if (got < n) return wal_end_of_data_error();  // the file shrank under us
    offset_ += n;
    return {};
  }
  // Stopping at size_ keeps bytes appended after the reader was made out of the window.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_cap_, size_ - file_pos_));
  LIRNDB_RETURN_IF_ERROR(pread_all(fd_.get(), file_pos_, buf_.get(), want, &got));
  file_pos_ += got;
  pos_ = buf_.get();
  end_ = buf_.get() + got;
  if (got < n) return wal_end_of_data_error();
  std::memcpy(dst, pos_, n);
  pos_ += n;
  offset_ += n;
  return {};
}

Result<size_t> WalReader::read_at(uint64_t offset, char* dst, size_t n) {
  if (offset >= size_) return size_t{0};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  if (!fd_.valid()) {
    if (n != 0) std::memcpy(dst, mem_ + offset, n);
    return n;
  }
  size_t got = 0;
  LIRNDB_RETURN_IF_ERROR(pread_all(fd_.get(), offset, dst, n, &got));
  return got;
}

}  // namespace lirndb_storage

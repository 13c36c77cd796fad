// Sequential reads of log bytes, over a file or over memory, with every
// length bounded by the bytes that are really there.
//
// Thread-safety: a reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"

namespace lirndb_storage {

// Sequential reader of encoded records, over a file or over memory. The size
// is fixed when the reader is made, so remaining() bounds every length read
// from the data.
class WalReader {
 public:
  static constexpr size_t kDefaultBufferSize = 8192;

  // Reads `data`, which must outlive the reader.
  explicit WalReader(std::string_view data);
  // Opens `path` read-only; reads at most the bytes it had when opened.
  static lirndb_core::Result<std::unique_ptr<WalReader>> open_file(
      const std::filesystem::path& path, size_t buffer_size = kDefaultBufferSize);
  // The same over the open file `fd`, which the reader owns from then on
  // (closed with it, or at once on failure); reads from offset 0 with pread.
  static lirndb_core::Result<std::unique_ptr<WalReader>> open_fd(
      lirndb_core::Fd fd, size_t buffer_size = kDefaultBufferSize);
  ~WalReader();
  WalReader(const WalReader&) = delete;
  WalReader& operator=(const WalReader&) = delete;

  // Reads exactly `n` bytes; LirnDBError::Io "unexpected end of file" when
  // fewer remain, or the read error. After a failure the position is
  // unspecified; the reader is only good for read_at().
  lirndb_core::Status read_exact(char* dst, size_t n);

  // Moves the position to `offset` (at most size()); reading resumes there.
  void seek(uint64_t offset);

  // Reads up to `n` bytes at absolute `offset` without moving the position.
  // Returns the number of bytes read (short only at the end).
  lirndb_core::Result<size_t> read_at(uint64_t offset, char* dst, size_t n);

  // The next `n` unconsumed bytes when they are already buffered, else
  // nullptr. Valid until the next read.
  const char* peek(size_t n) const {
    return static_cast<size_t>(end_ - pos_) >= n ? pos_ : nullptr;
  }

  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }
  uint64_t remaining() const { return size_ - offset_; }

 private:
  WalReader(lirndb_core::Fd fd, uint64_t size, size_t buffer_size);

  const lirndb_core::Fd fd_;         // none: memory reader
  const char* const mem_ = nullptr;  // memory reader's data
  const uint64_t size_;              // total bytes readable
  uint64_t offset_ = 0;              // bytes consumed by read_exact
  uint64_t file_pos_ = 0;            // bytes fetched from the fd so far
  std::unique_ptr<char[]> buf_;
  size_t buf_cap_ = 0;
  const char* pos_ = nullptr;  // unconsumed window [pos_, end_)
  const char* end_ = nullptr;
};

// The error of a read that runs past the end of the data:
// LirnDBError::Io "unexpected end of file".
lirndb_core::LirnDBError wal_end_of_data_error();

}  // namespace lirndb_storage

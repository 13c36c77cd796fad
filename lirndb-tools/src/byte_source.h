// Pull sources of bytes for the snapshot decoder: a byte string in memory and
// a file descriptor read through a buffer. A source fills exactly what it is
// asked for or says why not, in the decoder's own words ("io error: ...").
//
// Thread-safety: a source is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lirndb_tools {

// The text of a short read, after "io error: ".
inline constexpr char kFillError[] = "failed to fill whole buffer";

// "<system description> (os error N)".
std::string os_error_text(int err);

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills exactly n bytes or sets `err`.
  virtual bool read(void* dst, size_t n, std::string* err) = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view b) : b_(b) {}
  bool read(void* dst, size_t n, std::string* err) override;

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Buffered reads of a file descriptor (8 KiB), retrying EINTR. The
// descriptor stays the caller's.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  bool read(void* dst, size_t n, std::string* err) override;
  // Raw chunk access for the gzip layer: the buffered bytes, refilled when
  // empty; an empty view means end of file.
  bool chunk(std::string_view* view, std::string* err);

 private:
  bool refill(std::string* err, bool eof_ok = false);
  int fd_;
  uint8_t buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

}  // namespace lirndb_tools

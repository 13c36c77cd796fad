/*
 * Hands out exact byte counts from memory or from a file descriptor, turning failures into text.
 * FdSource keeps its unread bytes between pos_ and len_. Both read and chunk consume that range
 * and call refill only once it is empty, so the two may be mixed without losing or repeating
 * bytes.
 */
#include "lirndb-tools/src/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace lirndb_tools {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

bool MemorySource::read(void* dst, size_t n, std::string* err) {
  // pos_ never passes the size, so this subtraction cannot wrap, while pos_ + n could for a huge
  // n.
  if (b_.size() - pos_ < n) {
    *err = std::string("io error: ") + kFillError;
    return false;
  }
  std::memcpy(dst, b_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool FdSource::read(void* dst, size_t n, std::string* err) {
  auto* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    if (pos_ == len_ && !refill(err)) return false;
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_ + pos_, k);
    pos_ += k, out += k, n -= k;
  }
  return true;
}

bool FdSource::chunk(std::string_view* view, std::string* err) {
  if (pos_ == len_ && !refill(err, /*eof_ok=*/true)) return false;
  *view = std::string_view(reinterpret_cast<const char*>(buf_) + pos_, len_ - pos_);
  pos_ = len_;
  return true;
}

bool FdSource::refill(std::string* err, bool eof_ok) {
  for (;;) {
    ssize_t r = ::read(fd_, buf_, sizeof buf_);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = "io error: " + os_error_text(errno);
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(r);
    // End of file leaves pos_ and len_ both 0, so a later call tries the descriptor again.
    if (r == 0 && !eof_ok) {
      *err = std::string("io error: ") + kFillError;
      return false;
    }
    return true;
  }
}

}  // namespace lirndb_tools

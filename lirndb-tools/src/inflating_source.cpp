#include "lirndb-tools/src/inflating_source.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lirndb_tools {

InflatingSource::InflatingSource(int fd) : fd_(fd) {
  thread_ = std::thread([this] { run(); });
}

InflatingSource::~InflatingSource() {
  {
    lirndb_core::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void InflatingSource::fail(std::string text) {
  lirndb_core::MutexLock lock(mu_);
  failed_ = true;
  error_ = std::move(text);
  cv_.notify_all();
}

void InflatingSource::run() {
  constexpr size_t kInBytes = size_t{1} << 20;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("io error: gzip decoder could not start");
  std::unique_ptr<char[]> in;
  try {
    in = std::make_unique<char[]>(kInBytes);
  } catch (const std::bad_alloc&) {
    inflateEnd(&z);
    return fail("Allocation error: memory allocation failed");
  }
  bool eof = false, ended = false;
  while (!ended) {
    Buffer b;
    {
      lirndb_core::UniqueLock lock(mu_);
      cv_.wait(lock.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stop_ || ready_.size() < kAhead;
      });
      if (stop_) break;
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!b.data) {
      b.data.reset(new (std::nothrow) char[kBufferBytes]);
      if (!b.data) {
        fail("Allocation error: memory allocation failed");
        break;
      }
    }
    z.next_out = reinterpret_cast<Bytef*>(b.data.get());
    z.avail_out = static_cast<uInt>(kBufferBytes);
    std::string error;
    while (z.avail_out > 0 && !ended && error.empty()) {
      if (z.avail_in == 0 && !eof) {
        const ssize_t r = ::read(fd_, in.get(), kInBytes);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          error = "io error: " + os_error_text(errno);
          break;
        }
        if (r == 0) eof = true;
        z.next_in = reinterpret_cast<Bytef*>(in.get());
        z.avail_in = static_cast<uInt>(r);
      }
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc == Z_BUF_ERROR) {
        if (eof && z.avail_in == 0) error = "io error: unexpected end of gzip stream";
      } else if (rc != Z_OK) {
        error = fmt::format("io error: {}", z.msg ? z.msg : "corrupt deflate stream");
      }
    }
    b.len = kBufferBytes - z.avail_out;
    if (!error.empty()) {
      fail(std::move(error));
      break;
    }
    lirndb_core::MutexLock lock(mu_);
    if (b.len > 0) ready_.push_back(std::move(b));
    ended_ = ended;
    cv_.notify_all();
  }
  inflateEnd(&z);
}

bool InflatingSource::next(lirndb_core::UniqueLock& lock) {
  if (current_.data) {
    current_.len = 0;
    spare_.push_back(std::move(current_));
    current_ = Buffer();
    cv_.notify_all();
  }
  pos_ = 0;
  cv_.wait(lock.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return !ready_.empty() || ended_ || failed_;
  });
  if (ready_.empty()) return false;
  current_ = std::move(ready_.front());
  ready_.pop_front();
  cv_.notify_all();
  return true;
}

bool InflatingSource::read(void* dst, size_t n, std::string* err) {
  auto* out = static_cast<char*>(dst);
  while (n > 0) {
    if (pos_ == current_.len) {
      lirndb_core::UniqueLock lock(mu_);
      if (!next(lock)) {
        *err = failed_ ? error_ : std::string("io error: ") + kFillError;
        return false;
      }
    }
    const size_t k = std::min(n, current_.len - pos_);
    std::memcpy(out, current_.data.get() + pos_, k);
    pos_ += k, out += k, n -= k;
  }
  return true;
}

bool InflatingSource::finish(std::string* err) {
  lirndb_core::UniqueLock lock(mu_);
  pos_ = current_.len;
  while (next(lock)) pos_ = current_.len;
  if (failed_) {
    *err = error_;
    return false;
  }
  return true;
}

}  // namespace lirndb_tools

// A gzip member (RFC 1952) inflated on a thread of its own, a few MiB ahead
// of the reader, so that a decoder's work on the bytes overlaps inflation.
//
// Thread-safety: read() and finish() are called by one thread; the
// inflating thread is internal. The destructor stops it and waits for it.
// The descriptor stays the caller's and must stay open while the source
// lives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lirndb-core/mutex.h"
#include "lirndb-tools/src/byte_source.h"

namespace lirndb_tools {

class InflatingSource : public ByteSource {
 public:
  // Starts inflating `fd` from its current offset. Throws std::system_error
  // when the thread cannot start.
  explicit InflatingSource(int fd);
  ~InflatingSource() override;
  InflatingSource(const InflatingSource&) = delete;
  InflatingSource& operator=(const InflatingSource&) = delete;

  bool read(void* dst, size_t n, std::string* err) override;
  // Waits for the end of the member, discarding what was not read; true
  // when it ended with a matching CRC-32 and length.
  bool finish(std::string* err);

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t len = 0;
  };
  static constexpr size_t kBufferBytes = size_t{4} << 20;
  static constexpr size_t kAhead = 4;  // filled buffers waiting at most

  void run();
  // Under mu_: hands the current buffer back and waits for the next one;
  // false at the end of the stream or on its failure.
  bool next(lirndb_core::UniqueLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void fail(std::string text);

  const int fd_;
  lirndb_core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Buffer> ready_ ABSL_GUARDED_BY(mu_);
  std::vector<Buffer> spare_ ABSL_GUARDED_BY(mu_);
  bool ended_ ABSL_GUARDED_BY(mu_) = false;  // the member ended cleanly
  bool failed_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;  // the reader is gone
  std::string error_ ABSL_GUARDED_BY(mu_);
  Buffer current_;  // the reader's own
  size_t pos_ = 0;
  std::thread thread_;
};

}  // namespace lirndb_tools

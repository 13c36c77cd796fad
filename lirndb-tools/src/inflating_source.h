// A gzip member (RFC 1952) inflated ahead of the reader, in parallel where
// the stream allows it, so that a decoder's work on the bytes overlaps
// inflation.
//
// The saver ends each chunk of its record with a full flush: an empty
// stored block (its bytes end in 00 00 FF FF) after which no match reaches
// back. The compressed stream is cut after every 00 00 FF FF, and each
// piece that begins after one is inflated on its own on the process-wide
// pool, a window of pieces at a time. In record order, a piece's own
// inflation is taken only when the stream before it is known to end exactly
// there at a block boundary (the piece before was taken and ended at one, or
// the serial inflater reached one there) and the piece inflated with no
// match reaching before its start; then its bytes are exactly what a serial
// inflation would give. Otherwise (a stream without full flushes, as every
// file before them, or 00 00 FF FF inside compressed data) the piece is
// inflated serially with the window of what came before. The CRC-32 and
// length of the whole member are checked at its end, joined piece by piece.
//
// At most a window of pieces (a few MiB each, input and output) and one
// buffer waiting for the reader are held, never the whole file; the window
// is one piece per thread of the pool, which keeps every thread inflating.
// Those buffers are mappings of their own, so memory freed is given back to
// the system at once: a loader's peak stays near what it keeps. Compressed
// bytes are read 256 KiB at a time and moved into their piece as they are
// scanned. The end of the member is where a loader's memory peaks (what it
// built is nearly whole), so there the buffers go as soon as they can. In
// the end stretch of a regular file (the last window and two of pieces, by
// the largest so far) no buffer is kept for reuse, and a piece's input is
// dropped once it inflated on its own to a block boundary (read again from
// the file should the serial inflater need it). Once all is cut, the
// pieces' outputs are queued for the reader without waiting, as they would
// wait in their slots anyway, and finish() frees the rest.
//
// Thread-safety: read() and finish() are called by one thread; a producing
// thread and the pool's tasks are internal. The pool's tasks run in an arena
// of their own, so a reader that runs parallel work of its own between reads
// never waits behind them, nor they behind it. The destructor stops the
// producer and waits for it and its tasks. The descriptor stays the
// caller's and must stay open while the source lives. The producer runs on
// a thread of its own, which may be kept for the next source afterwards.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lirndb-core/mutex.h"
#include "lirndb-tools/src/byte_source.h"

namespace lirndb_tools {

// Unmaps bytes of a private anonymous mapping of their own.
struct MappedBytesDeleter {
  size_t bytes = 0;
  void operator()(char* p) const;
};

class InflatingSource : public ByteSource {
 public:
  // Starts inflating `fd` from its current offset. Throws std::system_error
  // when the thread cannot start. `window` is the number of pieces in
  // flight on the pool at most; 0 sizes it from the pool's threads.
  explicit InflatingSource(int fd, size_t window = 0);
  ~InflatingSource() override;
  InflatingSource(const InflatingSource&) = delete;
  InflatingSource& operator=(const InflatingSource&) = delete;

  bool read(void* dst, size_t n, std::string* err) override;
  // Waits for the end of the member, discarding what was not read, and
  // frees the buffers it read from; true when it ended with a matching
  // CRC-32 and length. Nothing is read after it.
  bool finish(std::string* err);

  // How many of the member's pieces were inflated so far on the pool on
  // their own, and how many serially. For tests and benchmarks.
  struct Counts {
    uint64_t parallel = 0, serial = 0;
  };
  Counts counts();

 private:
  using Bytes = std::unique_ptr<char, MappedBytesDeleter>;
  struct Buffer {
    Bytes data;
    size_t len = 0;  // bytes filled
    size_t cap = 0;  // bytes allocated
    std::string_view view() const { return {data.get(), len}; }
  };
  // `bytes` of zeroed memory (null when out of memory).
  static Bytes map_bytes(size_t bytes);
  struct Producer;
  static constexpr size_t kAhead = 1;  // filled buffers waiting at most

  void run();
  // Under mu_: hands the current buffer back and waits for the next one;
  // false at the end of the stream or on its failure.
  bool next(lirndb_core::UniqueLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void fail(std::string text);
  // For the producer: no buffer is kept for reuse from now on.
  void drop_spares();
  bool stopping();
  void count(bool parallel);
  // For the producer: a free buffer of at least `bytes` (a spare one when
  // it is large enough, else new), or one without data when out of memory.
  Buffer take_buffer(size_t bytes);
  // For the producer: queues a filled buffer for the reader, waiting while
  // kAhead are waiting unless told not to; false when the reader is gone.
  bool hand_over(Buffer b, bool wait);

  const int fd_;
  const size_t window_;
  const int threads_;  // of the arena the pieces inflate in
  lirndb_core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Buffer> ready_ ABSL_GUARDED_BY(mu_);
  std::vector<Buffer> spare_ ABSL_GUARDED_BY(mu_);
  bool ended_ ABSL_GUARDED_BY(mu_) = false;  // the member ended cleanly
  bool failed_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;  // the reader is gone
  std::string error_ ABSL_GUARDED_BY(mu_);
  Counts counts_ ABSL_GUARDED_BY(mu_);
  bool running_ ABSL_GUARDED_BY(mu_) = true;      // the producer has not ended
  bool keep_spares_ ABSL_GUARDED_BY(mu_) = true;  // see drop_spares()
  Buffer current_;                                // the reader's own
  size_t pos_ = 0;
};

}  // namespace lirndb_tools

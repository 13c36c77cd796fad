#include "lirndb-tools/src/inflating_source.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "lirndb-tools/src/gzip_member.h"
#include "lirndb-tools/src/kept_threads.h"
#include "lirndb-tools/src/worker_pool.h"

namespace lirndb_tools {

namespace {

// The largest buffer handed to the reader, and the most a piece inflated on
// its own may give (the saver's chunks give a quarter of it). Buffers start
// small and double as the output needs them: a piece's at four times its
// input, the serial inflater's at kFirstBuffer, so a small member takes
// small buffers.
constexpr size_t kBufferBytes = size_t{8} << 20;
constexpr size_t kFirstBuffer = size_t{64} << 10;
constexpr size_t kReadBytes = size_t{256} << 10;
// Compressed bytes taken as one piece when no flush point turns up.
constexpr size_t kMaxPiece = size_t{4} << 20;
constexpr size_t kDictionary = size_t{1} << 15;  // deflate's window
constexpr char kFlushMark[4] = {0, 0, '\xff', '\xff'};

constexpr char kTruncated[] = "io error: unexpected end of gzip stream";
constexpr char kNoMemory[] = "Allocation error: memory allocation failed";

enum class End {
  kFailed,    // the data is bad, or (on its own) the output did not fit
  kMid,       // all input taken, inside a block
  kBoundary,  // all input taken, exactly at a block boundary
  kFinal,     // the last block ended
};

// Runs `z` over all of its input, block by block. `full` is called when the
// output is full and either gives room (true) or stops the inflation.
template <class Full>
End inflate_all(z_stream& z, Full&& full, std::string* err) {
  for (;;) {
    if (z.avail_out == 0) {
      // At a block boundary nothing is pending: no room is needed to know it.
      if (z.avail_in == 0 && (z.data_type & 128) != 0) break;
      if (!full()) return End::kFailed;
    }
    const int rc = inflate(&z, Z_BLOCK);
    if (rc == Z_STREAM_END) return End::kFinal;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      *err = z.msg ? z.msg : "corrupt deflate stream";
      return End::kFailed;
    }
    if (z.avail_out == 0) continue;
    if (z.avail_in == 0) break;
    if (rc == Z_BUF_ERROR) {  // neither input nor output used up, yet no progress
      *err = "corrupt deflate stream";
      return End::kFailed;
    }
  }
  // Z_BLOCK stops after each block with bit 7 of data_type set and the
  // unused bits of the last byte in bits 0-2; bit 6 says the block that
  // ended was the last, so the stream ended here even though inflate() has
  // not yet said Z_STREAM_END (it would on the next call, taking no input).
  if ((z.data_type & 128) != 0 && (z.data_type & 64) != 0) return End::kFinal;
  return (z.data_type & 128) != 0 && (z.data_type & 7) == 0 ? End::kBoundary : End::kMid;
}

}  // namespace

// The scheduler of pieces, on the producing thread: cuts the compressed
// stream after flush marks, keeps a window of pieces inflating on the pool,
// takes them in order (or inflates one serially where its own inflation
// cannot be joined) and hands their output on, dropping buffers early in
// the end stretch. The member's header and trailer are GzipMember's.
struct InflatingSource::Producer {
  struct Slot {
    Buffer in;        // the compressed piece
    uint64_t at = 0;  // its offset in the file
    // Its bytes are dropped once it inflated to a block boundary, and read
    // again from the file should the serial inflater need them.
    bool drop_in = false;
    bool clean = false;  // it begins after a flush mark (or at the stream's start)
    bool sent = false;   // inflating on its own on the pool
    // Filled by the task:
    End end = End::kFailed;
    size_t used_in = 0;  // input taken (up to the end of the last block)
    Buffer out;
    uLong crc = 0;
    tbb::task_group task;
  };

  Producer(InflatingSource& owner, size_t window, int threads)
      : owner(owner), window(window), arena(threads), slots(std::make_unique<Slot[]>(window)) {
    std::memset(&z, 0, sizeof z);
    z_ok = inflateInit2(&z, -15) == Z_OK;
    // Reads of a regular file are sized to what is left of it (the room is
    // zero-filled before each read), so a small file costs no fill of kReadBytes.
    struct stat st;
    const off_t at = ::lseek(owner.fd_, 0, SEEK_CUR);
    if (at >= 0 && ::fstat(owner.fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= at) {
      file_end = static_cast<uint64_t>(st.st_size);
      read_end = static_cast<uint64_t>(at);
      read_bytes = static_cast<size_t>(
          std::clamp<uint64_t>(static_cast<uint64_t>(st.st_size - at), 64, kReadBytes));
    }
  }

  ~Producer() {
    for (size_t i = 0; i < window; ++i) wait(slots[i]);
    if (z_ok) inflateEnd(&z);
  }

  void wait(Slot& s) {
    if (!s.sent) return;
    try {
      arena.execute([&] { s.task.wait(); });
    } catch (...) {
      // The task catches everything itself; nothing is left to clean up.
    }
    s.sent = false;
  }

  Slot& slot(uint64_t seq) { return slots[seq % window]; }

  // Appends up to read_bytes from the descriptor to `pending`.
  bool refill(std::string* err) {
    if (pos > 0) {
      pending.erase(0, pos);
      pos = 0;
    }
    const size_t old = pending.size();
    pending.resize(old + read_bytes);
    for (;;) {
      const ssize_t r = ::read(owner.fd_, pending.data() + old, read_bytes);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        pending.resize(old);
        *err = "io error: " + os_error_text(errno);
        return false;
      }
      pending.resize(old + static_cast<size_t>(r));
      read_end += static_cast<uint64_t>(r);
      eof = r == 0;
      return true;
    }
  }

  // The next byte of `pending`, read on as needed: the member's header.
  bool next_byte(uint8_t* b, std::string* err) {
    while (pos == pending.size()) {
      if (eof) return *err = kTruncated, false;
      if (!refill(err)) return false;
    }
    *b = static_cast<uint8_t>(pending[pos++]);
    return true;
  }

  // Cuts the next piece into `s`: up to and with the next flush mark, or
  // kMaxPiece and more without one, or the rest of the file. Clears *more
  // at the end of the file. Bytes scanned go to the piece before each read,
  // so `pending` holds little more than one read.
  bool cut(Slot& s, bool* more) {
    s.clean = next_clean;
    s.end = End::kFailed;
    s.in.len = 0;
    s.at = read_end - (pending.size() - pos);
    for (;;) {
      const size_t avail = pending.size() - pos;
      if (avail >= scan + 4) {
        const void* hit = ::memmem(pending.data() + pos + scan, avail - scan, kFlushMark, 4);
        if (hit != nullptr) {
          take(s, static_cast<size_t>(static_cast<const char*>(hit) - (pending.data() + pos)) + 4);
          next_clean = true;
          return true;
        }
        scan = avail - 3;  // a mark may straddle the next read
      }
      if (s.in.len + avail >= kMaxPiece || eof) {
        take(s, avail);
        next_clean = false;
        if (eof) *more = false;
        return true;
      }
      take(s, scan);
      std::string err;
      if (!refill(&err)) return owner.fail(std::move(err)), false;
    }
  }

  // Moves the next `len` bytes of `pending` to the end of the piece in `s`.
  void take(Slot& s, size_t len) {
    if (s.in.cap < s.in.len + len) {
      // A power of two, so that pieces of about one size reuse the mapping.
      const size_t cap = std::bit_ceil(std::max(s.in.len + len, kFirstBuffer));
      Bytes more = map_bytes(cap);
      if (!more) throw std::bad_alloc();
      if (s.in.len > 0) std::memcpy(more.get(), s.in.data.get(), s.in.len);
      s.in.data = std::move(more);
      s.in.cap = cap;
    }
    if (len > 0) std::memcpy(s.in.data.get() + s.in.len, pending.data() + pos, len);
    s.in.len += len;
    pos += len;
    scan = 0;
    largest_piece = std::max(largest_piece, s.in.len);
    // The end stretch: so little is left to cut that no input buffer is
    // needed again, and the input of a piece that waits for the reader is
    // dead weight while the index takes the memory of what it reads.
    s.drop_in = file_end != 0 &&
                file_end - std::min(file_end, s.at + s.in.len) <= (window + 2) * largest_piece;
  }

  // Reads the bytes of `s` back from the file when its task dropped them.
  bool reload(Slot& s) {
    if (s.in.data || s.in.len == 0) return true;
    s.in.data = map_bytes(s.in.len);
    if (!s.in.data) return owner.fail(kNoMemory), false;
    s.in.cap = s.in.len;
    for (size_t got = 0; got < s.in.len;) {
      const ssize_t r =
          ::pread(owner.fd_, s.in.data.get() + got, s.in.len - got, static_cast<off_t>(s.at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        owner.fail(r < 0 ? "io error: " + os_error_text(errno) : std::string(kTruncated));
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // Inflates a piece with nothing before it, on the pool.
  void send(Slot& s) {
    // A power of two, so that the buffers of pieces of about one size are
    // reused for each other rather than dropped for a few bytes more.
    const size_t want = std::bit_ceil(std::clamp(4 * s.in.len, kFirstBuffer, kBufferBytes));
    if (s.out.cap < want) s.out = owner.take_buffer(want);
    if (!s.out.data) return;  // out of memory: the piece goes the serial way
    s.end = End::kFailed;
    s.sent = true;  // before the task: a failed run() still leaves it to be waited for
    arena.execute([&] { s.task.run([&s] { inflate_alone(s); }); });
  }

  // ISA-L's inflater, which gives the bytes zlib's does several times
  // faster. It says where it stopped through its state: at a block boundary
  // with every bit taken, or after the last block with the bytes it has
  // buffered beyond it (the trailer's) still in read_in.
  static void inflate_alone(Slot& s) {
    auto a = std::make_unique<inflate_state>();
    isal_inflate_init(a.get());
    a->next_in = reinterpret_cast<uint8_t*>(s.in.data.get());
    a->avail_in = static_cast<uint32_t>(s.in.len);
    a->next_out = reinterpret_cast<uint8_t*>(s.out.data.get());
    a->avail_out = static_cast<uint32_t>(s.out.cap);
    // Nothing of the output is pending inside the inflater.
    auto drained = [&] {
      return a->tmp_out_processed == a->tmp_out_valid && a->copy_overflow_length == 0 &&
             a->write_overflow_len == 0;
    };
    auto at_boundary = [&] {
      return a->block_state == ISAL_BLOCK_NEW_HDR && a->avail_in == 0 && a->read_in_length == 0 &&
             a->tmp_in_size == 0 && drained();
    };
    End end = End::kFailed;
    for (;;) {
      // With no match reaching before the piece's start, ISA-L sees a
      // lookback past its output and fails: the piece goes the serial way.
      if (isal_inflate(a.get()) != ISAL_DECOMP_OK) break;
      if (a->block_state == ISAL_BLOCK_FINISH && drained()) {
        end = End::kFinal;
        break;
      }
      if (at_boundary()) {
        end = End::kBoundary;
        break;
      }
      if (a->avail_out != 0) {
        // All input taken inside a block (a flush mark inside compressed
        // data), or no progress.
        if (a->avail_in == 0) end = End::kMid;
        break;
      }
      // A full buffer is doubled, up to kBufferBytes; the output so far
      // stays before next_out, where the inflater looks back.
      if (s.out.cap >= kBufferBytes) break;
      const size_t cap = std::min(2 * s.out.cap, kBufferBytes);
      Bytes more = map_bytes(cap);
      if (!more) break;
      std::memcpy(more.get(), s.out.data.get(), s.out.cap);
      s.out.data = std::move(more);
      a->next_out = reinterpret_cast<uint8_t*>(s.out.data.get() + s.out.cap);
      a->avail_out = static_cast<uint32_t>(cap - s.out.cap);
      s.out.cap = cap;
    }
    s.out.len = s.out.cap - a->avail_out;
    // Whole bytes the inflater holds in read_in were not part of the stream
    // (after the last block: the trailer's).
    const size_t held = static_cast<size_t>(std::max(a->read_in_length, 0)) / 8;
    s.used_in = s.in.len - std::min<size_t>(s.in.len, a->avail_in + held);
    if (s.drop_in && end == End::kBoundary) {
      s.in.data.reset();
      s.in.cap = 0;
    }
    if (end != End::kBoundary && end != End::kFinal) return;
    s.crc = crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(s.out.data.get()), s.out.len);
    s.end = end;
  }

  // The last 32 KiB of the output so far, the serial inflater's dictionary
  // when it starts after pieces inflated on their own.
  void remember(const char* p, size_t n) {
    if (n >= kDictionary) {
      tail.assign(p + n - kDictionary, kDictionary);
      return;
    }
    tail.append(p, n);
    if (tail.size() > kDictionary) tail.erase(0, tail.size() - kDictionary);
  }

  // Hands bytes of the record to the reader, counting them into the CRC
  // unless `crc` is given.
  bool hand(Buffer b, const uLong* crc) {
    if (crc != nullptr) {
      member.join(*crc, b.len);
    } else {
      member.add(b.data.get(), b.len);
    }
    remember(b.data.get(), b.len);
    // A piece's output once all is cut would wait in its slot anyway; the
    // serial inflater's waits for the reader, whatever its input is.
    return b.len == 0 || owner.hand_over(std::move(b), /*wait=*/!all_cut || crc == nullptr);
  }

  // Hands over what the serial inflater has written and gives it room.
  bool flush_serial(bool more_room) {
    if (serial.data) {
      serial.len = serial.cap - z.avail_out;
      if (serial.len > 0) {
        if (!hand(std::move(serial), nullptr)) return false;
        serial = Buffer();
      }
    }
    if (!more_room) return true;
    if (!serial.data) {
      serial = owner.take_buffer(serial_bytes);
      serial_bytes = std::min(2 * serial_bytes, kBufferBytes);
    }
    if (!serial.data) return owner.fail(kNoMemory), false;
    z.next_out = reinterpret_cast<Bytef*>(serial.data.get());
    z.avail_out = static_cast<uInt>(serial.cap);
    return true;
  }

  // Inflates `s` serially, going on from the stream before it. Sets
  // *final when the last block ended in it.
  bool inflate_serially(Slot& s, bool* synced, bool* final) {
    if (!z_ok) return owner.fail("io error: gzip decoder could not start"), false;
    if (!reload(s)) return false;
    if (!live) {
      // After pieces inflated on their own: the stream is at a block
      // boundary, with the end of their output as the window.
      if (inflateReset(&z) != Z_OK ||
          (!tail.empty() && inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(tail.data()),
                                                 static_cast<uInt>(tail.size())) != Z_OK)) {
        return owner.fail("io error: gzip decoder could not start"), false;
      }
      live = true;
      if (!flush_serial(/*more_room=*/true)) return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(s.in.data.get());
    z.avail_in = static_cast<uInt>(s.in.len);
    std::string err;
    bool handed = true;
    const End end = inflate_all(
        z, [&] { return handed = flush_serial(/*more_room=*/true); }, &err);
    if (!handed) return false;
    if (end == End::kFailed) return owner.fail("io error: " + err), false;
    s.used_in = s.in.len - z.avail_in;
    *synced = end == End::kBoundary;
    *final = end == End::kFinal;
    return true;
  }

  // After the last block: the trailer (CRC-32 and ISIZE) from the rest of
  // the input. Whatever follows it is not read.
  bool trailer(const Slot& last, uint64_t after, uint64_t cut_end) {
    constexpr size_t kWant = GzipMember::kTrailerBytes;
    std::string t(last.in.view().substr(std::min(last.used_in, last.in.len), kWant));
    for (uint64_t k = after; k < cut_end && t.size() < kWant; ++k) {
      wait(slot(k));
      if (!reload(slot(k))) return false;
      t.append(slot(k).in.view().substr(0, kWant - t.size()));
    }
    std::string err;
    while (t.size() < kWant) {
      if (pos == pending.size()) {
        if (eof) return owner.fail(kTruncated), false;
        if (!refill(&err)) return owner.fail(std::move(err)), false;
        continue;
      }
      const size_t n = std::min(kWant - t.size(), pending.size() - pos);
      t.append(pending, pos, n);
      pos += n;
    }
    if (!member.check_trailer(t, &err)) return owner.fail(std::move(err)), false;
    return true;
  }

  // Inflates the member; true when it ended cleanly.
  bool run() {
    std::string err;
    if (!member.read_header([this](uint8_t* b, std::string* e) { return next_byte(b, e); }, &err)) {
      return owner.fail(std::move(err)), false;
    }
    uint64_t cut_seq = 0, done = 0;
    bool more = true;    // input is left to cut
    bool synced = true;  // the output so far ends at a block boundary
    for (;;) {
      while (more && cut_seq < done + window) {
        Slot& s = slot(cut_seq);
        if (!cut(s, &more)) return false;
        if ((s.drop_in || !more) && !spares_dropped) {
          // No buffer is used again from here on: those the reader leaves
          // are freed rather than kept.
          spares_dropped = true;
          owner.drop_spares();
        }
        if (s.in.len == 0) break;
        if (s.clean) send(s);
        ++cut_seq;
      }
      if (!more && !all_cut) {
        all_cut = true;  // the rest of the input is in the pieces
        std::string().swap(pending);
        pos = 0;
      }
      if (done == cut_seq) return owner.fail(kTruncated), false;
      if (owner.stopping()) return false;
      Slot& s = slot(done);
      wait(s);
      ++done;
      bool final = false;
      if (synced && (s.end == End::kBoundary || s.end == End::kFinal)) {
        // Exactly the bytes the serial inflation would give from here.
        if (live && !flush_serial(/*more_room=*/false)) return false;
        live = false;
        final = s.end == End::kFinal;
        const uLong crc = s.crc;
        if (!hand(std::move(s.out), &crc)) return false;
        s.out = Buffer();
        owner.count(/*parallel=*/true);
      } else {
        if (!inflate_serially(s, &synced, &final)) return false;
        if (final && !flush_serial(/*more_room=*/false)) return false;
        owner.count(/*parallel=*/false);
      }
      if (final) return trailer(s, done, cut_seq);
      if (spares_dropped) {
        s.in = Buffer();
        s.out = Buffer();  // the serial way leaves a task's output unused
      }
    }
  }

  InflatingSource& owner;
  const size_t window;
  tbb::task_arena arena;
  std::unique_ptr<Slot[]> slots;

  size_t read_bytes = kReadBytes;  // asked of each read
  uint64_t file_end = 0;           // the size of a regular file, else 0
  uint64_t read_end = 0;           // the file offset of the end of `pending`
  size_t largest_piece = 0;        // compressed bytes, of those cut so far
  std::string pending;             // read, not yet cut into pieces
  size_t pos = 0;                  // of the first byte of `pending` not yet cut
  size_t scan = 0;                 // from `pos`: no flush mark begins before this
  bool eof = false;
  bool all_cut = false;  // the input is all in pieces
  bool spares_dropped = false;
  bool next_clean = true;  // the next piece begins at a block boundary

  z_stream z;  // the serial inflater
  bool z_ok = false;
  bool live = false;                   // z is where the stream is
  Buffer serial;                       // z's output buffer
  size_t serial_bytes = kFirstBuffer;  // of the next one
  std::string tail;

  GzipMember member;  // the framing, and the output counted so far
};

InflatingSource::InflatingSource(int fd, size_t window)
    : fd_(fd),
      window_(window > 0 ? window
                         : static_cast<size_t>(std::clamp<uint64_t>(worker_pool_size(), 2, 64))),
      threads_(static_cast<int>(std::clamp<uint64_t>(worker_pool_size(), 1, 4096))) {
  KeptThreads::get().run([this] { run(); });
}

InflatingSource::~InflatingSource() {
  lirndb_core::UniqueLock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  while (running_) cv_.wait(lock.native());
}

void MappedBytesDeleter::operator()(char* p) const {
  munmap(p, bytes);
}

InflatingSource::Bytes InflatingSource::map_bytes(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Bytes(nullptr, MappedBytesDeleter{0});
  return Bytes(static_cast<char*>(p), MappedBytesDeleter{bytes});
}

void InflatingSource::drop_spares() {
  lirndb_core::MutexLock lock(mu_);
  keep_spares_ = false;
  spare_.clear();
}

void InflatingSource::fail(std::string text) {
  lirndb_core::MutexLock lock(mu_);
  if (failed_) return;
  failed_ = true;
  error_ = std::move(text);
  cv_.notify_all();
}

bool InflatingSource::stopping() {
  lirndb_core::MutexLock lock(mu_);
  return stop_;
}

void InflatingSource::count(bool parallel) {
  lirndb_core::MutexLock lock(mu_);
  ++(parallel ? counts_.parallel : counts_.serial);
}

InflatingSource::Counts InflatingSource::counts() {
  lirndb_core::MutexLock lock(mu_);
  return counts_;
}

InflatingSource::Buffer InflatingSource::take_buffer(size_t bytes) {
  Buffer b;
  {
    lirndb_core::MutexLock lock(mu_);
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  b.len = 0;
  if (b.cap >= bytes) return b;
  b.data = map_bytes(bytes);
  b.cap = b.data ? bytes : 0;
  return b;
}

bool InflatingSource::hand_over(Buffer b, bool wait) {
  lirndb_core::UniqueLock lock(mu_);
  while (!stop_ && wait && ready_.size() >= kAhead) cv_.wait(lock.native());
  if (stop_) return false;
  ready_.push_back(std::move(b));
  cv_.notify_all();
  return true;
}

void InflatingSource::run() {
  bool ended = false;
  try {
    Producer p(*this, window_, threads_);
    ended = p.run();
  } catch (const std::bad_alloc&) {
    fail(kNoMemory);
  } catch (const std::exception& e) {
    fail(std::string("io error: ") + e.what());
  }
  // The last touch of this object: the destructor may go on once running_
  // is false and the lock is released.
  lirndb_core::MutexLock lock(mu_);
  running_ = false;
  spare_.clear();
  if (ended && !failed_) ended_ = true;
  if (!ended && !failed_ && !stop_) {
    failed_ = true;
    error_ = kTruncated;
  }
  cv_.notify_all();
}

bool InflatingSource::next(lirndb_core::UniqueLock& lock) {
  if (current_.data) {
    // Once the producer is done nothing takes a spare: the buffer is freed,
    // so the memory a load holds shrinks as the member ends.
    current_.len = 0;
    if (running_ && keep_spares_) spare_.push_back(std::move(current_));
    current_ = Buffer();
    cv_.notify_all();
  }
  pos_ = 0;
  while (ready_.empty() && !ended_ && !failed_) cv_.wait(lock.native());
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
  // The caller goes on with what it decoded: nothing of the member is held
  // meanwhile (next() left no current buffer).
  spare_.clear();
  if (failed_) {
    *err = error_;
    return false;
  }
  return true;
}

}  // namespace lirndb_tools

#include "lirndb-tools/src/gzip_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "lirndb-tools/src/worker_pool.h"

namespace lirndb_tools {

// ---- reading ----

GzipSource::GzipSource(FdSource& in) : in_(in) {
  std::memset(&z_, 0, sizeof z_);
  ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip wrapper only
}

GzipSource::~GzipSource() {
  if (ok_) inflateEnd(&z_);
}

bool GzipSource::read(void* dst, size_t n, std::string* err) {
  auto* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    if (pos_ == len_ && !produce(err)) return false;
    if (pos_ == len_) {
      *err = std::string("io error: ") + kFillError;
      return false;
    }
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, out_ + pos_, k);
    pos_ += k, out += k, n -= k;
  }
  return true;
}

bool GzipSource::drain(std::string* err) {
  while (!done_) {
    pos_ = len_;
    if (!produce(err)) return false;
    if (!done_ && pos_ == len_ && eof_) {
      *err = "io error: unexpected end of gzip stream";
      return false;
    }
  }
  return true;
}

bool GzipSource::produce(std::string* err) {
  if (!ok_) {
    *err = "io error: gzip decoder could not start";
    return false;
  }
  pos_ = len_ = 0;
  while (len_ == 0 && !done_) {
    if (z_.avail_in == 0 && !eof_) {
      std::string_view c;
      if (!in_.chunk(&c, err)) return false;
      if (c.empty()) eof_ = true;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.data()));
      z_.avail_in = static_cast<uInt>(c.size());
    }
    z_.next_out = out_;
    z_.avail_out = sizeof out_;
    int rc = inflate(&z_, Z_NO_FLUSH);
    len_ = sizeof out_ - z_.avail_out;
    if (rc == Z_STREAM_END) {
      done_ = true;
    } else if (rc == Z_BUF_ERROR && eof_ && len_ == 0) {
      *err = std::string("io error: ") + kFillError;
      return false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      *err = fmt::format("io error: {}", z_.msg ? z_.msg : "corrupt deflate stream");
      return false;
    }
  }
  return true;
}

// ---- writing ----

namespace {

// Deflates `in` on its own into `out`, which is grown to the worst case
// (plus the flush markers, so one call does it all) but only written as
// far as the output goes: its untouched pages cost no memory. Sets `*size`
// to the output's length; false when zlib refuses.
bool deflate_block(std::string_view in, bool last, std::unique_ptr<char[]>* out, size_t* capacity,
                   size_t* size) {
  const size_t need = deflateBound(nullptr, static_cast<uLong>(in.size())) + 64;
  if (*capacity < need) {
    out->reset();
    *capacity = 0;
    out->reset(new char[need]);  // uninitialised on purpose
    *capacity = need;
  }
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->get());
  z.avail_out = static_cast<uInt>(need);
  const int rc = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  const bool ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0 && z.avail_out > 0;
  *size = need - z.avail_out;
  deflateEnd(&z);
  return ok;
}

}  // namespace

GzipEncoder::GzipEncoder(Emit emit, size_t window) : emit_(std::move(emit)), window_(window) {
  // A block takes the pool about thirty times as long as filling it does.
  // Three per thread keep every thread busy while the filling thread is
  // away compressing a block of its own, or writing (two per thread saved
  // 9 MiB at 100k nodes but made a save of 1M nodes a tenth slower); each
  // slot holds up to about 3.4 MiB.
  if (window_ == 0) window_ = 3 * std::max<uint64_t>(1, worker_pool_size());
  blocks_ = std::make_unique<Block[]>(window_);
}

GzipEncoder::~GzipEncoder() {
  for (size_t i = 0; i < window_; ++i) {
    if (!blocks_[i].in_flight) continue;
    try {
      blocks_[i].task.wait();
    } catch (...) {
      // The encoding has failed already; its buffers only have to outlive the tasks.
    }
  }
}

bool GzipEncoder::begin(std::string* err) {
  return emit_(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10), err);
}

bool GzipEncoder::write(std::string_view in, std::string* err) {
  while (!in.empty()) {
    std::string& block = slot(filling_).in;
    const size_t n = std::min(in.size(), kBlock - block.size());
    // A slot's room doubles as its blocks need it, up to kBlock, and is
    // kept for its later blocks: a short record takes no 2 MiB of room.
    if (block.capacity() < block.size() + n)
      block.reserve(std::min(kBlock, std::max(2 * block.capacity(), block.size() + n)));
    block.append(in.substr(0, n));
    in.remove_prefix(n);
    if (block.size() == kBlock && !send(/*last=*/false, err)) return false;
  }
  return true;
}

bool GzipEncoder::finish(std::string* err) {
  if (!send(/*last=*/true, err)) return false;
  while (oldest_ < filling_)
    if (!emit_oldest(err)) return false;
  char trailer[8];
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<char>((length_ >> (8 * i)) & 0xff);
  return emit_(std::string_view(trailer, 8), err);
}

bool GzipEncoder::send(bool last, std::string* err) {
  Block& b = slot(filling_);
  b.done.store(false, std::memory_order_relaxed);
  b.in_flight = true;  // before the task: a failed run() still leaves it to be waited for
  b.task.run([&b, last] {
    try {
      b.ok = deflate_block(b.in, last, &b.out, &b.out_capacity, &b.out_size);
    } catch (const std::bad_alloc&) {
      b.ok = false, b.out_of_memory = true;
    }
    b.crc = crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(b.in.data()), b.in.size());
    b.done.store(true, std::memory_order_release);
  });
  ++filling_;
  while (oldest_ < filling_ && slot(oldest_).done.load(std::memory_order_acquire))
    if (!emit_oldest(err)) return false;
  if (last) return true;

  // The next slot is free once its block is out; it is the oldest when the
  // window is full.
  Block& next = slot(filling_);
  if (next.in_flight && !emit_oldest(err)) return false;
  next.in.clear();
  return true;
}

bool GzipEncoder::emit_oldest(std::string* err) {
  Block& b = slot(oldest_);
  b.task.wait();
  b.in_flight = false;
  ++oldest_;
  if (b.out_of_memory) {
    b.out_of_memory = false;
    throw std::bad_alloc();
  }
  if (!b.ok) {
    *err = "deflate failed";
    return false;
  }
  crc_ = crc32_combine(crc_, b.crc, static_cast<z_off_t>(b.in.size()));
  length_ += b.in.size();
  return b.out_size == 0 || emit_(std::string_view(b.out.get(), b.out_size), err);
}

bool starts_with_gzip_magic(int fd) {
  unsigned char magic[2];
  ssize_t n;
  do {
    n = ::pread(fd, magic, sizeof magic, 0);
  } while (n < 0 && errno == EINTR);
  return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

std::string gzip_member(std::string_view record) {
  std::string out, err;
  GzipEncoder gz([&](std::string_view bytes, std::string*) {
    out.append(bytes);
    return true;
  });
  if (!gz.begin(&err) || !gz.write(record, &err) || !gz.finish(&err)) return {};
  return out;
}

}  // namespace lirndb_tools

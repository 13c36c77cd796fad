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

// Deflates `in` primed with `dict`; false when zlib refuses.
bool deflate_block(std::string_view dict, std::string_view in, bool last, std::string* out) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  bool ok = dict.empty() || deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()),
                                                 static_cast<uInt>(dict.size())) == Z_OK;
  if (ok) {
    // Room for the worst case plus the flush markers, so one call does it all.
    out->resize(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0 && z.avail_out > 0;
    out->resize(out->size() - z.avail_out);
  }
  deflateEnd(&z);
  return ok;
}

}  // namespace

GzipEncoder::GzipEncoder(Emit emit, size_t batch) : emit_(std::move(emit)) {
  // One block per thread keeps the pool busy while the next batch fills.
  if (batch == 0) batch = std::max<uint64_t>(2, worker_pool_size());
  for (Batch& b : batches_) b.blocks.resize(batch);
}

GzipEncoder::~GzipEncoder() {
  for (Batch& b : batches_) {
    if (!b.compressing) continue;
    try {
      b.tasks.wait();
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
    std::string& block = batches_[filling_].blocks[filled_].in;
    if (block.capacity() < kBlock) block.reserve(kBlock);
    const size_t n = std::min(in.size(), kBlock - block.size());
    block.append(in.substr(0, n));
    in.remove_prefix(n);
    if (block.size() == kBlock && ++filled_ == batches_[filling_].blocks.size() &&
        !rotate(/*last=*/false, err))
      return false;
  }
  return true;
}

bool GzipEncoder::finish(std::string* err) {
  if (!rotate(/*last=*/true, err)) return false;
  char trailer[8];
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<char>((length_ >> (8 * i)) & 0xff);
  return emit_(std::string_view(trailer, 8), err);
}

bool GzipEncoder::rotate(bool last, std::string* err) {
  Batch& b = batches_[filling_];
  b.count = filled_ + (last ? 1 : 0);
  b.dict = tail_;
  b.compressing = true;  // before the first task: a failed run() still waits for those started
  for (size_t i = 0; i < b.count; ++i) {
    b.tasks.run([&b, i, final_block = last && i + 1 == b.count] {
      Block& k = b.blocks[i];
      std::string_view dict = i == 0 ? std::string_view(b.dict) : b.blocks[i - 1].in;
      if (dict.size() > kWindow) dict = dict.substr(dict.size() - kWindow);
      try {
        k.ok = deflate_block(dict, k.in, final_block, &k.out);
      } catch (const std::bad_alloc&) {
        k.ok = false, k.out_of_memory = true;
      }
      k.crc =
          crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(k.in.data()), k.in.size());
    });
  }
  const std::string_view end = b.blocks[b.count - 1].in;
  tail_.assign(end.size() > kWindow ? end.substr(end.size() - kWindow) : end);

  // The batch sent before this one is emitted (in record order), then
  // filled again while this one compresses.
  filling_ ^= 1;
  filled_ = 0;
  Batch& next = batches_[filling_];
  if (next.compressing && !emit_batch(next, err)) return false;
  for (size_t i = 0; i < next.count; ++i) next.blocks[i].in.clear();
  next.count = 0;
  return !last || emit_batch(b, err);
}

bool GzipEncoder::emit_batch(Batch& b, std::string* err) {
  b.tasks.wait();
  b.compressing = false;
  for (size_t i = 0; i < b.count; ++i) {
    if (b.blocks[i].out_of_memory) throw std::bad_alloc();
  }
  for (size_t i = 0; i < b.count; ++i) {
    const Block& k = b.blocks[i];
    if (!k.ok) {
      *err = "deflate failed";
      return false;
    }
    crc_ = crc32_combine(crc_, k.crc, static_cast<z_off_t>(k.in.size()));
    length_ += k.in.size();
    if (!k.out.empty() && !emit_(k.out, err)) return false;
  }
  return true;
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

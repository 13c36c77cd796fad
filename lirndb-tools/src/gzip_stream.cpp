#include "lirndb-tools/src/gzip_stream.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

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

bool GzipEncoder::begin(std::string* err) {
  return emit_(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10), err);
}

bool GzipEncoder::write(std::string_view in, std::string* err) {
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kBlock - pending_.size());
    pending_.append(in.substr(0, n));
    in.remove_prefix(n);
    if (pending_.size() == kBlock) {
      blocks_.push_back(std::exchange(pending_, std::string()));
      if (blocks_.size() == kBatch && !compress_batch(/*last=*/false, err)) return false;
    }
  }
  return true;
}

bool GzipEncoder::finish(std::string* err) {
  blocks_.push_back(std::exchange(pending_, std::string()));
  if (!compress_batch(/*last=*/true, err)) return false;
  char trailer[8];
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<char>((length_ >> (8 * i)) & 0xff);
  return emit_(std::string_view(trailer, 8), err);
}

bool GzipEncoder::compress_batch(bool last, std::string* err) {
  std::vector<std::string> out(blocks_.size());
  std::vector<uLong> crcs(blocks_.size());
  std::atomic<bool> failed{false};
  auto dict_of = [&](size_t i) -> std::string_view {
    const std::string_view prev = i == 0 ? std::string_view(tail_) : blocks_[i - 1];
    return prev.size() > kWindow ? prev.substr(prev.size() - kWindow) : prev;
  };
  tbb::parallel_for(size_t{0}, blocks_.size(), [&](size_t i) {
    const bool final_block = last && i + 1 == blocks_.size();
    if (!deflate_block(dict_of(i), blocks_[i], final_block, &out[i])) failed = true;
    crcs[i] = crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(blocks_[i].data()),
                      blocks_[i].size());
  });
  if (failed) {
    *err = "deflate failed";
    return false;
  }
  for (size_t i = 0; i < blocks_.size(); ++i) {
    crc_ = crc32_combine(crc_, crcs[i], static_cast<z_off_t>(blocks_[i].size()));
    length_ += blocks_[i].size();
    if (!out[i].empty() && !emit_(out[i], err)) return false;
  }
  tail_ = std::string(dict_of(blocks_.size()));
  blocks_.clear();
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

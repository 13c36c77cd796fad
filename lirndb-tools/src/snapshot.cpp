#include "lirndb-tools/src/snapshot.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/io/regular_file.h"

namespace lirndb_tools {

namespace {

constexpr size_t kReserveBytes = 1 << 20;  // never reserve more on a count's word
constexpr char kFillError[] = "failed to fill whole buffer";

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

// ---- encoding ----

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void u128v(u128 v) {
    le(static_cast<uint64_t>(v), 8);
    le(static_cast<uint64_t>(v >> 64), 8);
  }
  void f32(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    u32(bits);
  }
  void flag(bool b) { u8(b ? 1 : 0); }
  // Elements copied as they lie in memory: little-endian on this host, and
  // a u128 is its low then its high 8 bytes, as the record wants.
  template <class T>
  void array(const std::vector<T>& v) {
    static_assert(std::endian::native == std::endian::little);
    out_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }
  size_t size() const { return out_.size(); }
  std::string take() { return std::exchange(out_, std::string()); }

 private:
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string out_;
};

// ---- decoding ----

// A pull source of bytes; read() fails with the decoder's io text.
class Source {
 public:
  virtual ~Source() = default;
  // Fills exactly n bytes or sets `err`.
  virtual bool read(void* dst, size_t n, std::string* err) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view b) : b_(b) {}
  bool read(void* dst, size_t n, std::string* err) override {
    if (b_.size() - pos_ < n) {
      *err = std::string("io error: ") + kFillError;
      return false;
    }
    std::memcpy(dst, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Buffered reads of a file descriptor (8 KiB), retrying EINTR.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  bool read(void* dst, size_t n, std::string* err) override {
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
      if (pos_ == len_ && !refill(err)) return false;
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, k);
      pos_ += k, out += k, n -= k;
    }
    return true;
  }
  // Raw chunk access for the gzip layer: the buffered bytes, refilled when
  // empty; an empty view means end of file.
  bool chunk(std::string_view* view, std::string* err) {
    if (pos_ == len_ && !refill(err, /*eof_ok=*/true)) return false;
    *view = std::string_view(reinterpret_cast<const char*>(buf_) + pos_, len_ - pos_);
    pos_ = len_;
    return true;
  }

 private:
  bool refill(std::string* err, bool eof_ok = false) {
    for (;;) {
      ssize_t r = ::read(fd_, buf_, sizeof buf_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *err = "io error: " + os_error_text(errno);
        return false;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(r);
      if (r == 0 && !eof_ok) {
        *err = std::string("io error: ") + kFillError;
        return false;
      }
      return true;
    }
  }
  int fd_;
  uint8_t buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

// A gzip member decoded on the fly (32 KiB output window). After the record
// the caller drains the member so zlib checks its CRC-32 and length.
class GzipSource : public Source {
 public:
  explicit GzipSource(FdSource& in) : in_(in) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip wrapper only
  }
  ~GzipSource() override {
    if (ok_) inflateEnd(&z_);
  }
  bool read(void* dst, size_t n, std::string* err) override {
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
  // Reads to the end of the member; fails on a bad CRC, length or stream.
  bool drain(std::string* err) {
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

 private:
  bool produce(std::string* err) {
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
  FdSource& in_;
  z_stream z_;
  bool ok_ = false, done_ = false, eof_ = false;
  uint8_t out_[32768];
  size_t pos_ = 0, len_ = 0;
};

class Reader {
 public:
  explicit Reader(Source& s) : s_(s) {}
  bool u8(uint8_t* v) { return s_.read(v, 1, &err); }
  bool bytes(void* dst, size_t n) { return s_.read(dst, n, &err); }
  bool u32(uint32_t* v) { return le(v, 4); }
  bool u64(uint64_t* v) { return le(v, 8); }
  bool u128v(u128* v) {
    uint64_t lo, hi;
    if (!u64(&lo) || !u64(&hi)) return false;
    *v = (static_cast<u128>(hi) << 64) | lo;
    return true;
  }
  bool f32(float* f) {
    uint32_t bits;
    if (!u32(&bits)) return false;
    std::memcpy(f, &bits, 4);
    return true;
  }
  bool flag(bool* b) {
    uint8_t v;
    if (!u8(&v)) return false;
    if (v > 1)
      return fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", v));
    *b = v == 1;
    return true;
  }
  bool tag(bool* present) {
    uint8_t v;
    if (!u8(&v)) return false;
    if (v > 1) return fail(fmt::format("tag for enum is not valid, found {}", v));
    *present = v == 1;
    return true;
  }
  bool variant(uint32_t* v) {
    if (!u32(v)) return false;
    if (*v >= 3)
      return fail(
          fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", *v));
    return true;
  }
  bool fail(std::string e) {
    err = std::move(e);
    return false;
  }
  std::string err;

 private:
  template <class T>
  bool le(T* v, int n) {
    uint8_t b[8];
    if (!s_.read(b, static_cast<size_t>(n), &err)) return false;
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x |= static_cast<uint64_t>(b[i]) << (8 * i);
    *v = static_cast<T>(x);
    return true;
  }
  Source& s_;
};

template <class T>
size_t bounded_reserve(uint64_t count) {
  return static_cast<size_t>(std::min<uint64_t>(count, kReserveBytes / sizeof(T)));
}

bool decode_config(Reader& r, SnapshotConfig* c) {
  bool has_precision = false;
  if (!r.u64(&c->max_connections) || !r.u64(&c->max_connections_layer0) ||
      !r.f32(&c->level_multiplier) || !r.u64(&c->ef_construction) || !r.u64(&c->ef_search) ||
      !r.variant(&c->metric) || !r.tag(&has_precision)) {
    return false;
  }
  c->precision.reset();
  if (has_precision) {
    uint32_t p;
    if (!r.variant(&p)) return false;
    c->precision = p;
  }
  auto& g = c->rng_config;
  return r.flag(&g.flag_1) && r.flag(&g.flag_2) && r.flag(&g.flag_3) &&
         r.flag(&g.normalize_cosine) && r.flag(&g.flag_5) && r.flag(&g.flag_6) &&
         r.flag(&g.enable_pq) && r.u64(&g.pq_segments) && r.u64(&g.pq_bits) &&
         r.u64(&g.pq_train_threshold);
}

// Reads `count` little-endian elements of sizeof(T) bytes into `out` in
// slices of at most 1 MiB, so a false count costs memory only as far as the
// data really goes. The host is little-endian (x86-64), so bytes are copied.
template <class T>
bool read_array(Reader& r, uint64_t count, std::vector<T>* out) {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kSlice = kReserveBytes / sizeof(T);
  out->clear();
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min(count, kSlice));
    const size_t at = out->size();
    out->resize(at + n);
    if (!r.bytes(out->data() + at, n * sizeof(T))) return false;
    count -= n;
  }
  return true;
}

bool decode_node(Reader& r, SnapshotNode* n) {
  uint64_t count;
  if (!r.u128v(&n->id) || !r.u64(&count)) return false;
  if (!read_array(r, count, &n->vector)) return false;
  uint64_t layers;
  if (!r.u64(&layers)) return false;
  n->neighbors.clear();
  n->neighbors.reserve(bounded_reserve<std::vector<u128>>(layers));
  for (uint64_t l = 0; l < layers; ++l) {
    uint64_t m;
    if (!r.u64(&m)) return false;
    n->neighbors.emplace_back();
    if (!read_array(r, m, &n->neighbors.back())) return false;
  }
  return r.u64(&n->level);
}

std::variant<IndexSnapshot, std::string> decode(Source& src) {
  Reader r(src);
  IndexSnapshot s;
  try {
    uint64_t count;
    if (!r.u32(&s.format_version) || !decode_config(r, &s.config) || !r.u64(&count)) {
      return r.err;
    }
    s.nodes.reserve(bounded_reserve<SnapshotNode>(count));
    for (uint64_t i = 0; i < count; ++i) {
      SnapshotNode n;
      if (!decode_node(r, &n)) return r.err;
      s.nodes.push_back(std::move(n));
    }
    bool has_entry;
    if (!r.tag(&has_entry)) return r.err;
    if (has_entry) {
      u128 e;
      if (!r.u128v(&e)) return r.err;
      s.entry_point = e;
    }
    uint64_t secs;
    uint32_t nanos;
    if (!r.u64(&s.max_layer) || !r.u64(&s.dimension) || !r.u64(&secs) || !r.u32(&nanos)) {
      return r.err;
    }
    uint64_t carry = nanos / 1'000'000'000u;
    if (secs > std::numeric_limits<uint64_t>::max() - carry) {
      return std::string("overflow deserializing SystemTime epoch offset");
    }
    secs += carry;
    if (secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::string("overflow deserializing SystemTime");
    }
    s.saved_secs = secs;
    s.saved_nanos = nanos % 1'000'000'000u;
  } catch (const std::bad_alloc&) {
    return std::string("Allocation error: memory allocation failed");
  }
  return s;
}

// ---- gzip writing ----

// One gzip member (header 1F 8B 08 00, MTIME 0, XFL 0, OS 255; deflate at
// level 6; trailer CRC-32 and ISIZE), produced as the record is fed in and
// handed to `emit` in pieces, so neither the record nor the compressed file
// is ever held whole.
//
// The record is cut into 1 MiB blocks, and a batch of blocks is compressed
// at once on the process-wide pool: each block is its own deflate run at
// level 6, primed with the last 32 KiB of the block before it, and ended
// with a sync flush (the last block with the final block). Their outputs,
// concatenated in order, are one valid deflate stream; a record of one
// block gives exactly the plain single-run stream.
class GzipEncoder {
 public:
  // Takes compressed bytes; false (with *err set) stops the encoding.
  using Emit = std::function<bool(std::string_view, std::string*)>;

  explicit GzipEncoder(Emit emit) : emit_(std::move(emit)) {}

  bool begin(std::string* err) {
    return emit_(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10), err);
  }

  bool write(std::string_view in, std::string* err) {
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

  bool finish(std::string* err) {
    blocks_.push_back(std::exchange(pending_, std::string()));
    if (!compress_batch(/*last=*/true, err)) return false;
    char trailer[8];
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<char>((length_ >> (8 * i)) & 0xff);
    return emit_(std::string_view(trailer, 8), err);
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  static constexpr size_t kBatch = 32;
  static constexpr size_t kWindow = size_t{1} << 15;

  // Deflates `in` primed with `dict`; false when zlib refuses.
  static bool deflate_block(std::string_view dict, std::string_view in, bool last,
                            std::string* out) {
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

  bool compress_batch(bool last, std::string* err) {
    std::vector<std::string> out(blocks_.size());
    std::atomic<bool> failed{false};
    auto dict_of = [&](size_t i) -> std::string_view {
      const std::string_view prev = i == 0 ? std::string_view(tail_) : blocks_[i - 1];
      return prev.size() > kWindow ? prev.substr(prev.size() - kWindow) : prev;
    };
    tbb::parallel_for(size_t{0}, blocks_.size(), [&](size_t i) {
      const bool final_block = last && i + 1 == blocks_.size();
      if (!deflate_block(dict_of(i), blocks_[i], final_block, &out[i])) failed = true;
    });
    if (failed) {
      *err = "deflate failed";
      return false;
    }
    for (size_t i = 0; i < blocks_.size(); ++i) {
      crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(blocks_[i].data()), blocks_[i].size());
      length_ += blocks_[i].size();
      if (!out[i].empty() && !emit_(out[i], err)) return false;
    }
    tail_ = std::string(dict_of(blocks_.size()));
    blocks_.clear();
    return true;
  }

  Emit emit_;
  std::string pending_;              // input not yet a whole block
  std::vector<std::string> blocks_;  // whole blocks waiting for their batch
  std::string tail_;                 // the last 32 KiB before blocks_
  uLong crc_ = crc32(0L, Z_NULL, 0);
  uint64_t length_ = 0;
};

// Encodes the record field by field, handing the bytes to `sink` whenever
// about 1 MiB has gathered, and once more at the end.
// saved_at is written as given (secs, nanos), not as s holds it.
bool encode_record(const IndexSnapshot& s, uint64_t saved_secs, uint32_t saved_nanos,
                   const std::function<bool(std::string_view, std::string*)>& sink,
                   std::string* err) {
  constexpr size_t kFlushAt = size_t{1} << 20;
  Writer w;
  auto flush = [&] {
    std::string bytes = w.take();
    return bytes.empty() || sink(bytes, err);
  };
  w.u32(s.format_version);
  const auto& c = s.config;
  w.u64(c.max_connections);
  w.u64(c.max_connections_layer0);
  w.f32(c.level_multiplier);
  w.u64(c.ef_construction);
  w.u64(c.ef_search);
  w.u32(c.metric);
  w.flag(c.precision.has_value());
  if (c.precision) w.u32(*c.precision);
  const auto& g = c.rng_config;
  for (bool f :
       {g.flag_1, g.flag_2, g.flag_3, g.normalize_cosine, g.flag_5, g.flag_6, g.enable_pq}) {
    w.flag(f);
  }
  w.u64(g.pq_segments);
  w.u64(g.pq_bits);
  w.u64(g.pq_train_threshold);
  w.u64(s.nodes.size());
  for (const auto& n : s.nodes) {
    w.u128v(n.id);
    w.u64(n.vector.size());
    w.array(n.vector);
    w.u64(n.neighbors.size());
    for (const auto& list : n.neighbors) {
      w.u64(list.size());
      w.array(list);
    }
    w.u64(n.level);
    if (w.size() >= kFlushAt && !flush()) return false;
  }
  w.flag(s.entry_point.has_value());
  if (s.entry_point) w.u128v(*s.entry_point);
  w.u64(s.max_layer);
  w.u64(s.dimension);
  w.u64(saved_secs);
  w.u32(saved_nanos);
  return flush();
}

}  // namespace

std::string encode_snapshot_record(const IndexSnapshot& s) {
  std::string out, err;
  encode_record(
      s, s.saved_secs, s.saved_nanos,
      [&](std::string_view bytes, std::string*) {
        out.append(bytes);
        return true;
      },
      &err);
  return out;
}

std::variant<IndexSnapshot, std::string> decode_snapshot_record(std::string_view bytes) {
  MemorySource src(bytes);
  return decode(src);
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

std::optional<std::string> validate_snapshot(const IndexSnapshot& s) {
  if (s.max_layer > kSnapshotMaxLevel) {
    return fmt::format("Invalid snapshot: top layer {} exceeds {}", s.max_layer, kSnapshotMaxLevel);
  }
  const uint64_t n = s.nodes.size();
  bool entry_found = !s.entry_point.has_value();
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    const auto& node = s.nodes[i];
    if (node.vector.size() != s.dimension) {
      return fmt::format("Invalid snapshot: node {} has {} values, dimension is {}", i,
                         node.vector.size(), s.dimension);
    }
    if (node.level > kSnapshotMaxLevel) {
      return fmt::format("Invalid snapshot: node {} has level {} above {}", i, node.level,
                         kSnapshotMaxLevel);
    }
    if (node.neighbors.size() != node.level + 1) {
      return fmt::format("Invalid snapshot: node {} has {} neighbour lists for level {}", i,
                         node.neighbors.size(), node.level);
    }
    for (const auto& list : node.neighbors) {
      if (list.size() > n) {
        return fmt::format("Invalid snapshot: node {} lists {} neighbours among {} nodes", i,
                           list.size(), n);
      }
    }
    if (s.entry_point && node.id == *s.entry_point) {
      if (node.level != s.max_layer) {
        return fmt::format("Invalid snapshot: entry point level {} disagrees with top layer {}",
                           node.level, s.max_layer);
      }
      entry_found = true;
    }
  }
  if (!entry_found) {
    // The loader treats an unknown entry id as "no entry point".
    return std::nullopt;
  }
  if (!s.entry_point && s.max_layer != 0) {
    return fmt::format("Invalid snapshot: top layer {} without an entry point", s.max_layer);
  }
  return std::nullopt;
}

std::optional<std::string> write_snapshot_file(const std::filesystem::path& path,
                                               const IndexSnapshot& s) {
  uint64_t saved_secs = 0;
  uint32_t saved_nanos = 0;
  {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) {
      return std::string("Serialization failed: SystemTime must be later than UNIX_EPOCH");
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    saved_secs = static_cast<uint64_t>(secs.count());
    saved_nanos = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  }
  // The rename below would replace a device node or a FIFO with this file.
  if (exists_as_non_regular(path)) return std::string("Failed to create file: not a regular file");
  // Compressed bytes go to the file in 1 MiB writes as they are produced.
  std::string err;  // the text of a failed write, in the encoder's words
  auto write = [&](int fd) -> lirndb_core::SysStatus {
    std::string pending;
    auto drain = [&](std::string* e) {
      auto w = lirndb_core::write_all(fd, pending);
      if (!w.ok()) {
        *e = w.error().value() == EIO ? "failed to write whole buffer"
                                      : os_error_text(w.error().value());
        return false;
      }
      pending.clear();
      return true;
    };
    GzipEncoder gz([&](std::string_view bytes, std::string* e) {
      pending.append(bytes);
      return pending.size() < (size_t{1} << 20) || drain(e);
    });
    const bool written =
        gz.begin(&err) &&
        encode_record(
            s, saved_secs, saved_nanos,
            [&](std::string_view b, std::string* e) { return gz.write(b, e); }, &err) &&
        gz.finish(&err) && drain(&err);
    if (!written) return std::error_code();
    return {};
  };
  auto replaced = lirndb_core::replace_file(path, write);
  if (replaced.ok()) return std::nullopt;
  const lirndb_core::ReplaceError& e = replaced.error();
  switch (e.step) {
    case lirndb_core::ReplaceStep::kCreate:
    case lirndb_core::ReplaceStep::kPublish:
      return "Failed to create file: " + os_error_text(e.code.value());
    case lirndb_core::ReplaceStep::kWrite:
      return "Serialization failed: io error: " + err;
    case lirndb_core::ReplaceStep::kSync:
    case lirndb_core::ReplaceStep::kClose:
      return "Serialization failed: io error: " + os_error_text(e.code.value());
    case lirndb_core::ReplaceStep::kSyncDirectory:
      // The new file is in place; its name reaches the disk with the next
      // sync of the directory.
      break;
  }
  return std::nullopt;
}

namespace {

// One attempt; the message is the inner text of "Failed to load index: {}".
// `structural` is set when the record decoded with the right version but
// failed the structure checks: another attempt cannot do better then.
std::variant<IndexSnapshot, std::string> load_attempt(const std::filesystem::path& path, bool gzip,
                                                      bool* structural) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return "Failed to open file: " + opened.error().to_string();
  const int fd = *opened;
  FdSource file(fd);
  std::variant<IndexSnapshot, std::string> r;
  if (gzip) {
    GzipSource z(file);
    r = decode(z);
    std::string err;
    if (r.index() == 0 && !z.drain(&err)) r = err;
  } else {
    r = decode(file);
  }
  ::close(fd);
  if (r.index() == 1) return "Deserialization failed: " + std::get<1>(r);
  const auto& s = std::get<0>(r);
  if (s.format_version != kSnapshotFormatVersion) {
    return fmt::format("Incompatible version: {} (expected 1)", s.format_version);
  }
  if (auto bad = validate_snapshot(s)) {
    *structural = true;
    return *bad;
  }
  return r;
}

// True when the file begins with the gzip magic 1F 8B. A plain record
// begins with its version (01 00 00 00), so such a file is never one.
bool starts_with_gzip_magic(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return false;
  const int fd = *opened;
  unsigned char magic[2];
  ssize_t n;
  do {
    n = ::pread(fd, magic, sizeof magic, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

}  // namespace

std::variant<IndexSnapshot, std::string> read_snapshot_file(const std::filesystem::path& path) {
  bool structural = false;
  auto first = load_attempt(path, /*gzip=*/true, &structural);
  if (first.index() == 0) return first;
  if (structural || starts_with_gzip_magic(path))
    return "Failed to load index: " + std::get<1>(first);
  auto second = load_attempt(path, /*gzip=*/false, &structural);
  if (second.index() == 0) return second;
  return "Failed to load index: " + std::get<1>(second);
}

}  // namespace lirndb_tools

#include "lirndb-storage/src/txn_wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-storage/src/file_util.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;
using lirndb_core::WalRecordType;

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

uint64_t cached_timestamp_us() {
  struct Cache {
    bool valid = false;
    int64_t mono_ns = 0;   // monotonic instant of the last wall-clock read
    uint64_t wall_us = 0;  // wall clock read then
  };
  thread_local Cache cache;

  timespec m;
  clock_gettime(CLOCK_MONOTONIC, &m);
  const int64_t now_ns = static_cast<int64_t>(m.tv_sec) * 1'000'000'000 + m.tv_nsec;
  if (cache.valid) {
    const int64_t elapsed = now_ns - cache.mono_ns;
    if (elapsed >= 0 && elapsed < 1'000'000) {
      return cache.wall_us + static_cast<uint64_t>(elapsed) / 1000;
    }
  }
  timespec w;
  clock_gettime(CLOCK_REALTIME, &w);
  const uint64_t wall_us = w.tv_sec < 0 ? 0
                                        : static_cast<uint64_t>(w.tv_sec) * 1'000'000 +
                                              static_cast<uint64_t>(w.tv_nsec) / 1000;
  cache = {true, now_ns, wall_us};
  return wall_us;
}

namespace {

inline void put32(char* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
inline void put64(char* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}
inline uint32_t get32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t get64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// zlib's crc32 treats a null buffer as "return the initial value", so empty
// spans are skipped rather than passed.
inline uint32_t crc_extend(uint32_t crc, const char* p, size_t n) {
  if (n == 0) return crc;
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(p), n));
}

// CRC over header bytes [4, 29), key and value.
inline uint32_t record_crc(const char* header, std::string_view key, std::string_view value) {
  uint32_t c = crc_extend(0, header + 4, kWalHeaderSize - 4);
  c = crc_extend(c, key.data(), key.size());
  return crc_extend(c, value.data(), value.size());
}

// The length field of a record to encode, or InvalidArgument when K + V + 29
// exceeds u32 or the type byte is not one the reader accepts.
Result<uint32_t> record_length(uint8_t type, size_t k, size_t v) {
  if (!lirndb_core::wal_record_type_from_byte(type)) {
    return LirnDBError::InvalidArgument(fmt::format("Invalid record type: {}", type));
  }
  constexpr uint64_t kMax = UINT32_MAX;
  if (k > kMax - kWalMinLength || v > kMax - kWalMinLength - k) {
    return LirnDBError::InvalidArgument(
        fmt::format("WAL record too large: key of {} bytes and value of {} bytes exceed the "
                    "32-bit record length",
                    k, v));
  }
  return static_cast<uint32_t>(k + v + kWalMinLength);
}

LirnDBError eof_error() {
  return LirnDBError::Io("unexpected end of file");
}

inline void fill_header(char* h, uint32_t length, uint8_t type, uint64_t txn_id, uint64_t timestamp,
                        uint32_t k, uint32_t v) {
  put32(h, length);
  h[4] = static_cast<char>(type);
  put64(h + 5, txn_id);
  put64(h + 13, timestamp);
  put32(h + 21, k);
  put32(h + 25, v);
}

// Encodes a record of `length` + 4 bytes into `dst`.
inline void encode_raw(char* dst, uint32_t length, uint8_t type, uint64_t txn_id,
                       uint64_t timestamp, std::string_view key, std::string_view value) {
  fill_header(dst, length, type, txn_id, timestamp, static_cast<uint32_t>(key.size()),
              static_cast<uint32_t>(value.size()));
  char* p = dst + kWalHeaderSize;
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p += key.size();
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p += value.size();
  // The covered bytes are contiguous here: one pass instead of three.
  put32(p, crc_extend(0, dst + 4, static_cast<size_t>(p - (dst + 4))));
}

Status pread_all(int fd, uint64_t offset, char* dst, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = ::pread(fd, dst + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return LirnDBError::FromErrno(errno);
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- WalReader

WalReader::WalReader(std::string_view data)
    : mem_(data.data()), size_(data.size()), pos_(data.data()), end_(data.data() + data.size()) {}

WalReader::WalReader(int fd, uint64_t size, size_t buffer_size)
    : fd_(fd), size_(size), buf_(new char[buffer_size]), buf_cap_(buffer_size) {}

WalReader::~WalReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<WalReader>> WalReader::open_file(const std::filesystem::path& path,
                                                        size_t buffer_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LirnDBError::FromErrno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return LirnDBError::FromErrno(err);
  }
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::unique_ptr<WalReader>(new WalReader(fd, size, std::max<size_t>(buffer_size, 64)));
}

void WalReader::seek(uint64_t offset) {
  offset_ = std::min(offset, size_);
  if (fd_ < 0) {
    pos_ = mem_ + offset_;
  } else {
    file_pos_ = offset_;
    pos_ = end_ = nullptr;
  }
}

Status WalReader::read_exact(char* dst, size_t n) {
  const size_t avail = static_cast<size_t>(end_ - pos_);
  if (n <= avail) {
    if (n != 0) std::memcpy(dst, pos_, n);
    pos_ += n;
    offset_ += n;
    return {};
  }
  if (n > remaining()) return eof_error();
  // Only a file reader gets here: a memory reader's window is all its data.
  if (avail != 0) std::memcpy(dst, pos_, avail);
  dst += avail;
  n -= avail;
  offset_ += avail;
  pos_ = end_;
  size_t got = 0;
  if (n >= buf_cap_) {
    LIRNDB_RETURN_IF_ERROR(pread_all(fd_, file_pos_, dst, n, &got));
    file_pos_ += got;
    if (got < n) return eof_error();  // the file shrank under us
    offset_ += n;
    return {};
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_cap_, size_ - file_pos_));
  LIRNDB_RETURN_IF_ERROR(pread_all(fd_, file_pos_, buf_.get(), want, &got));
  file_pos_ += got;
  pos_ = buf_.get();
  end_ = buf_.get() + got;
  if (got < n) return eof_error();
  std::memcpy(dst, pos_, n);
  pos_ += n;
  offset_ += n;
  return {};
}

Result<size_t> WalReader::read_at(uint64_t offset, char* dst, size_t n) {
  if (offset >= size_) return size_t{0};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  if (fd_ < 0) {
    if (n != 0) std::memcpy(dst, mem_ + offset, n);
    return n;
  }
  size_t got = 0;
  LIRNDB_RETURN_IF_ERROR(pread_all(fd_, offset, dst, n, &got));
  return got;
}

// -------------------------------------------------------------- TxnWalEntry

TxnWalEntry TxnWalEntry::marker(WalRecordType type, uint64_t txn_id) {
  TxnWalEntry e;
  e.txn_id = txn_id;
  e.timestamp = cached_timestamp_us();
  e.record_type = lirndb_core::to_byte(type);
  return e;
}

uint32_t TxnWalEntry::checksum() const {
  char h[kWalHeaderSize];
  // The length field is not covered; K and V are as stored (truncated to u32
  // only for a record too large to encode anyway).
  fill_header(h, 0, record_type, txn_id, timestamp, static_cast<uint32_t>(key.size()),
              static_cast<uint32_t>(value.size()));
  return record_crc(h, key, value);
}

Result<std::string> TxnWalEntry::to_bytes() const {
  std::string out;
  LIRNDB_RETURN_IF_ERROR(append_to(&out));
  return out;
}

Status TxnWalEntry::append_to(std::string* dst) const {
  return encode_wal_record(dst, record_type, txn_id, timestamp, key, value);
}

Status encode_wal_record(std::string* dst, uint8_t type, uint64_t txn_id, uint64_t timestamp,
                         std::string_view key, std::string_view value) {
  LIRNDB_ASSIGN_OR_RETURN(const uint32_t length, record_length(type, key.size(), value.size()));
  const size_t old = dst->size();
  dst->resize(old + size_t{length} + 4);
  encode_raw(dst->data() + old, length, type, txn_id, timestamp, key, value);
  return {};
}

Result<TxnWalEntry> TxnWalEntry::from_reader(WalReader& reader) {
  TxnWalEntry e;
  LIRNDB_RETURN_IF_ERROR(decode(reader, &e));
  return e;
}

Status TxnWalEntry::decode(WalReader& reader, TxnWalEntry* out) {
  char h[kWalHeaderSize];
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(h, 4));
  const uint32_t length = get32(h);
  if (length < kWalMinLength) return LirnDBError::Corruption("WAL entry too short");
  // The rest of the record must be there before anything is sized from it.
  if (length > reader.remaining()) return eof_error();
  // When the whole record is buffered its covered bytes are contiguous, and
  // one CRC pass over them beats three over the pieces.
  const char* whole = reader.peek(length);
  const uint32_t whole_crc = whole ? crc_extend(0, whole, length - kWalChecksumSize) : 0;
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(h + 4, kWalHeaderSize - 4));
  const uint8_t type = static_cast<uint8_t>(h[4]);
  if (!lirndb_core::wal_record_type_from_byte(type)) {
    return LirnDBError::Corruption(fmt::format("Invalid record type: {}", type));
  }
  const uint32_t k = get32(h + 21);
  const uint32_t v = get32(h + 25);
  if (uint64_t{k} + v + kWalMinLength != length) {
    return LirnDBError::Corruption(
        fmt::format("WAL entry length mismatch: length {} for a key of {} and a value of {} bytes",
                    length, k, v));
  }
  out->key.resize(k);
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(out->key.data(), k));
  out->value.resize(v);
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(out->value.data(), v));
  char c[kWalChecksumSize];
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(c, sizeof c));
  const uint32_t stored = get32(c);
  const uint32_t computed = whole ? whole_crc : record_crc(h, out->key, out->value);
  const uint64_t txn_id = get64(h + 5);
  if (computed != stored) {
    return LirnDBError::Corruption(fmt::format(
        "WAL checksum mismatch for txn_id {}: expected {}, got {}", txn_id, computed, stored));
  }
  out->txn_id = txn_id;
  out->timestamp = get64(h + 13);
  out->record_type = type;
  return {};
}

// ------------------------------------------------------------- TxnWalBuffer

TxnWalBuffer::TxnWalBuffer(uint64_t txn_id) : txn_id_(txn_id) {
  bytes_.reserve(kInitialCapacity);
}

Status TxnWalBuffer::append(std::string_view key, std::string_view value) {
  LIRNDB_RETURN_IF_ERROR(encode_wal_record(&bytes_, lirndb_core::to_byte(WalRecordType::Data),
                                           txn_id_, cached_timestamp_us(), key, value));
  ++record_count_;
  return {};
}

void TxnWalBuffer::append_begin() {
  // A marker has no key or value, so it always fits.
  (void)encode_wal_record(&bytes_, lirndb_core::to_byte(WalRecordType::TxnBegin), txn_id_,
                          cached_timestamp_us(), {}, {});
  ++record_count_;
}

Status TxnWalBuffer::append_delete(std::string_view key) {
  LIRNDB_RETURN_IF_ERROR(encode_wal_record(&bytes_, lirndb_core::to_byte(WalRecordType::Delete),
                                           txn_id_, cached_timestamp_us(), key, {}));
  ++record_count_;
  return {};
}

// ------------------------------------------------------------------- replay

uint64_t replay_committed(WalReader& reader,
                          const std::function<void(std::vector<WalWrite>& writes)>& on_commit) {
  uint64_t committed = 0;
  absl::flat_hash_map<uint64_t, std::vector<WalWrite>> open;
  TxnWalEntry e;
  while (TxnWalEntry::decode(reader, &e).ok()) {
    switch (static_cast<WalRecordType>(e.record_type)) {
      case WalRecordType::Data:
        open[e.txn_id].push_back(WalWrite{std::move(e.key), std::move(e.value)});
        break;
      case WalRecordType::Delete:
        open[e.txn_id].push_back(WalWrite{std::move(e.key), std::nullopt});
        break;
      case WalRecordType::TxnBegin:
        open[e.txn_id].clear();
        break;
      case WalRecordType::TxnCommit: {
        auto it = open.find(e.txn_id);
        if (it == open.end()) break;
        std::vector<WalWrite> writes = std::move(it->second);
        open.erase(it);
        ++committed;
        on_commit(writes);
        break;
      }
      case WalRecordType::TxnAbort:
        open.erase(e.txn_id);
        break;
      default:
        break;
    }
  }
  return committed;
}

WalReplay replay_records(WalReader& reader) {
  WalReplay out;
  out.committed = replay_committed(reader, [&](std::vector<WalWrite>& writes) {
    if (out.writes.empty()) {
      out.writes = std::move(writes);
    } else {
      out.writes.insert(out.writes.end(), std::make_move_iterator(writes.begin()),
                        std::make_move_iterator(writes.end()));
    }
  });
  return out;
}

WalTail classify_wal_tail(std::string_view head, uint64_t tail_size) {
  if (tail_size == 0) return WalTail::kNone;
  if (tail_size < 4 || head.size() < 4) return WalTail::kTorn;  // a length field cut short
  const uint32_t length = get32(head.data());
  if (length < kWalMinLength) return WalTail::kDamaged;
  // A whole record is there and still failed: damaged, not torn.
  if (tail_size - 4 >= length) return WalTail::kDamaged;
  // The record runs past the end. With its header present, it must look like
  // the start of a real record; a header that fails its checks is damage
  // that happens to claim a long length.
  if (tail_size < kWalHeaderSize || head.size() < kWalHeaderSize) return WalTail::kTorn;
  if (!lirndb_core::wal_record_type_from_byte(static_cast<uint8_t>(head[4]))) {
    return WalTail::kDamaged;
  }
  if (uint64_t{get32(head.data() + 21)} + get32(head.data() + 25) + kWalMinLength != length) {
    return WalTail::kDamaged;
  }
  return WalTail::kTorn;
}

// ------------------------------------------------------------- log tails

namespace {

// Copies bytes [from, end) of `reader` to a new side file next to `log` and
// returns its path.
Result<std::filesystem::path> save_tail_copy(WalReader& reader, uint64_t from,
                                             const std::filesystem::path& log) {
  std::filesystem::path side = log;
  side += fmt::format(".damaged-{}-{}", from, cached_timestamp_us());
  int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return LirnDBError::FromErrno(errno);
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  Status s;
  for (uint64_t off = from; off < reader.size() && s.ok();) {
    auto got = reader.read_at(off, chunk.get(), kChunk);
    if (!got.ok()) {
      s = std::move(got).error();
      break;
    }
    if (*got == 0) break;
    s = Status(lirndb_core::write_all(fd, chunk.get(), *got));
    off += *got;
  }
  if (s.ok()) s = Status(lirndb_core::fsync_fd(fd));
  ::close(fd);
  if (s.ok()) s = Status(lirndb_core::fsync_directory(side.parent_path()));
  if (!s.ok()) return s.error();
  return side;
}

// Before bytes after `valid_end` are cut: a damaged tail (anything but one
// record cut short) is saved to a side file, whose path goes to *saved.
Status save_tail_if_damaged(WalReader& reader, uint64_t valid_end, const std::filesystem::path& log,
                            std::filesystem::path* saved) {
  char head[kWalHeaderSize];
  LIRNDB_ASSIGN_OR_RETURN(size_t got, reader.read_at(valid_end, head, sizeof head));
  if (classify_wal_tail(std::string_view(head, got), reader.size() - valid_end) !=
      WalTail::kDamaged) {
    return {};
  }
  LIRNDB_ASSIGN_OR_RETURN(*saved, save_tail_copy(reader, valid_end, log));
  return {};
}

// Leaves a gate on scope exit.
struct GateExit {
  const SharedWriteGate* gate;
  ~GateExit() {
    if (gate) gate->leave();
  }
};

}  // namespace

Status cut_unreadable_log_tail(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, WalReader::open_file(path));
  uint64_t valid_end = 0;
  TxnWalEntry e;
  while (TxnWalEntry::decode(*reader, &e).ok()) valid_end = reader->offset();
  if (valid_end == reader->size()) return {};
  std::filesystem::path saved;
  LIRNDB_RETURN_IF_ERROR(save_tail_if_damaged(*reader, valid_end, path, &saved));
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return LirnDBError::FromErrno(errno);
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(valid_end));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return LirnDBError::FromErrno(err);
  return {};
}

// ------------------------------------------------------------------- TxnWal

TxnWal::TxnWal(std::filesystem::path path, std::unique_ptr<WalFile> file,
               const TxnWalOptions& options)
    : path_(std::move(path)),
      file_(std::move(file)),
      opener_(options.opener),
      shared_(options.shared),
      gate_(options.shared ? options.gate : SharedWriteGate{}),
      next_txn_id_(gate_.txn_ids ? gate_.txn_ids : std::make_shared<std::atomic<uint64_t>>(1)) {
  buf_.reserve(kWriterBufferSize);
}

TxnWal::~TxnWal() = default;

Result<std::shared_ptr<TxnWal>> TxnWal::open(const std::filesystem::path& path,
                                             const WalFileOpener& opener) {
  TxnWalOptions options;
  options.opener = opener;
  return open(path, options);
}

Result<std::shared_ptr<TxnWal>> TxnWal::open(const std::filesystem::path& path,
                                             const TxnWalOptions& options) {
  LIRNDB_RETURN_IF_ERROR(make_directories(path.parent_path()));
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalFile> file,
                          options.opener ? options.opener(path) : open_posix_wal_file(path));
  if (!file) return LirnDBError::Internal("log file opener returned no file");
  std::shared_ptr<TxnWal> wal(new TxnWal(path, std::move(file), options));
  LIRNDB_RETURN_IF_ERROR(wal->recover_state());
  if (!options.shared) {
    // A compaction that a crash interrupted left its unfinished new log;
    // the log in place is the one that counts.
    std::error_code ec;
    std::filesystem::remove(path.native() + kCompactingSuffix, ec);
  }
  return wal;
}

Status TxnWal::recover_state() {
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, WalReader::open_file(path_));
  const uint64_t pid = static_cast<uint32_t>(::getpid());
  uint64_t count = 0;
  uint64_t max_counter = 0;
  uint64_t valid_end = 0;
  auto scan = [&] {
    TxnWalEntry e;
    while (TxnWalEntry::decode(*reader, &e).ok()) {
      ++count;
      if ((e.txn_id >> 32) == pid) max_counter = std::max(max_counter, e.txn_id & 0xFFFFFFFFu);
      valid_end = reader->offset();
    }
  };
  scan();
  // Inside the gate no live process is writing, so an unreadable tail is a
  // dead writer's and is cut as in a private log. The bulk of the file was
  // read above, outside it; inside, only what other processes appended since
  // (from the last record boundary seen) is read.
  if (gate_) LIRNDB_RETURN_IF_ERROR(gate_.enter(kSharedWriteTimeout));
  GateExit exit{gate_ ? &gate_ : nullptr};
  if (gate_) {
    LIRNDB_ASSIGN_OR_RETURN(reader, WalReader::open_file(path_));
    if (reader->size() < valid_end) return LirnDBError::Io("the shared log shrank while opened");
    reader->seek(valid_end);
    scan();
  }
  // Raise only: another log of this process may share the counter.
  const uint64_t next = (pid << 32) + max_counter + 1;
  uint64_t cur = next_txn_id_->load();
  while ((cur >> 32 != pid || cur < next) && !next_txn_id_->compare_exchange_weak(cur, next)) {
  }
  entry_count_.store(count);

  const uint64_t tail = reader->size() - valid_end;
  if (tail > 0 && (!shared_ || gate_)) {
    LIRNDB_RETURN_IF_ERROR(save_tail_if_damaged(*reader, valid_end, path_, &saved_tail_path_));
    LIRNDB_RETURN_IF_ERROR(file_->truncate(valid_end));
  }
  // Records a crashed writer left in the page cache become durable before
  // they are replayed and built upon.
  LIRNDB_RETURN_IF_ERROR(file_->sync());
  file_end_ = valid_end;
  return {};
}

void TxnWal::stop(const LirnDBError& cause) {
  {
    std::lock_guard<std::mutex> g(failure_mu_);
    if (failure_text_.empty()) failure_text_ = cause.to_string();
  }
  stopped_.store(true, std::memory_order_release);
}

LirnDBError TxnWal::stopped_error() const {
  std::lock_guard<std::mutex> g(failure_mu_);
  return LirnDBError::Io(fmt::format(
      "write-ahead log stopped after an earlier failure ({}); reopen to continue", failure_text_));
}

Status TxnWal::write_gated_locked(const char* data, size_t n, std::chrono::microseconds wait,
                                  bool* refused) {
  if (Status in = gate_.enter(wait); !in.ok()) {
    if (refused) *refused = true;
    return in;
  }
  GateExit exit{&gate_};
  // Inside the gate the file is ours: its current end is where our bytes
  // land, and the point to cut back to should the write fail.
  std::error_code ec;
  const uintmax_t end = std::filesystem::file_size(path_, ec);
  if (ec) return LirnDBError::FromErrorCode(ec);
  Status s = file_->append(data, n);
  if (s.ok()) {
    file_end_ = static_cast<uint64_t>(end) + n;
    written_total_.fetch_add(n, std::memory_order_release);
    return s;
  }
  if (!file_->truncate(static_cast<uint64_t>(end)).ok()) stop(s.error());
  return s;
}

Status TxnWal::write_file_locked(const char* data, size_t n, std::chrono::microseconds wait,
                                 bool* refused) {
  if (gate_) return write_gated_locked(data, n, wait, refused);
  Status s = file_->append(data, n);
  if (s.ok()) {
    file_end_ += n;
    written_total_.fetch_add(n, std::memory_order_release);
    return s;
  }
  // Never leave part of a record in the file: cut back to the last good end.
  // A shared file may already hold other processes' records after ours, so
  // there the log stops instead.
  if (shared_ || !file_->truncate(file_end_).ok()) stop(s.error());
  return s;
}

Status TxnWal::flush_locked(std::chrono::microseconds wait, bool* refused) {
  if (buf_.empty()) return {};
  // On failure the records stay buffered for a later attempt, so a commit
  // record can never reach the file without the data records before it.
  LIRNDB_RETURN_IF_ERROR(write_file_locked(buf_.data(), buf_.size(), wait, refused));
  buf_.clear();
  return {};
}

Status TxnWal::write_locked(const char* data, size_t n) {
  // These writes only make room: a gated log tries its gate once and, while
  // another process is inside, keeps the records buffered (in order).
  constexpr std::chrono::microseconds kOnce{0};
  bool refused = false;
  if (buf_.size() + n > kWriterBufferSize) {
    Status s = flush_locked(kOnce, &refused);
    if (!s.ok() && !refused) return s;
  }
  if (n >= kWriterBufferSize && !refused) {
    Status s = write_file_locked(data, n, kOnce, &refused);
    if (s.ok() || !refused) return s;
  }
  buf_.append(data, n);
  return {};
}

Result<uint64_t> TxnWal::append_encoded(const char* data, size_t n, uint64_t records) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped()) return stopped_error();
  LIRNDB_RETURN_IF_ERROR(write_locked(data, n));
  bytes_since_sync_.fetch_add(n, std::memory_order_relaxed);
  return entry_count_.fetch_add(records, std::memory_order_relaxed);
}

Result<uint64_t> TxnWal::append(const TxnWalEntry& entry) {
  LIRNDB_ASSIGN_OR_RETURN(const uint32_t length,
                          record_length(entry.record_type, entry.key.size(), entry.value.size()));
  const size_t total = size_t{length} + 4;
  // Small records (markers, short writes) are encoded on the stack.
  char stack[512];
  std::unique_ptr<char[]> heap;
  char* p = stack;
  if (total > sizeof stack) {
    heap.reset(new char[total]);
    p = heap.get();
  }
  encode_raw(p, length, entry.record_type, entry.txn_id, entry.timestamp, entry.key, entry.value);
  return append_encoded(p, total, 1);
}

Result<uint64_t> TxnWal::append_no_flush(const TxnWalEntry& entry) {
  return append(entry);
}

Result<uint64_t> TxnWal::append_buffer(const TxnWalBuffer& buffer) {
  if (buffer.empty()) return entry_count();
  return append_encoded(buffer.bytes().data(), buffer.bytes().size(), buffer.record_count());
}

Status TxnWal::flush() {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped()) return stopped_error();
  return flush_locked();
}

Status TxnWal::sync() {
  uint64_t target;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped()) return stopped_error();
    LIRNDB_RETURN_IF_ERROR(flush_locked());
    target = written_total_.load(std::memory_order_acquire);
  }
  std::unique_lock<std::mutex> lk(sync_mu_);
  // Wait while another fsync is in flight: it may cover our bytes, and if it
  // does not, one follow-up fsync covers every caller that waited for it.
  // Callers already covered return at once instead of queueing behind it.
  for (;;) {
    if (stopped()) return stopped_error();
    if (durable_total_ >= target) return {};
    if (!sync_in_flight_) break;
    sync_cv_.wait(lk);
  }
  sync_in_flight_ = true;
  // Everything written before this load is covered by the fsync below.
  const uint64_t covering = written_total_.load(std::memory_order_acquire);
  lk.unlock();
  Status s = file_->sync();
  lk.lock();
  sync_in_flight_ = false;
  if (s.ok()) {
    durable_total_ = std::max(durable_total_, covering);
    bytes_since_sync_.store(0, std::memory_order_relaxed);
  } else {
    // After a failed fsync the kernel may have dropped the dirty pages; a
    // retry could report success for lost data.
    stop(s.error());
  }
  sync_cv_.notify_all();
  return s;
}

Status TxnWal::truncate() {
  // Other processes' records share the file.
  if (shared_) return LirnDBError::InvalidArgument("a log shared between processes is never cut");
  std::lock_guard<std::mutex> g(mu_);
  if (stopped()) return stopped_error();
  LIRNDB_RETURN_IF_ERROR(file_->truncate(0));
  buf_.clear();
  file_end_ = 0;
  entry_count_.store(0, std::memory_order_relaxed);
  bytes_since_sync_.store(0, std::memory_order_relaxed);
  Status s = file_->sync();
  if (!s.ok()) stop(s.error());
  return s;
}

void TxnWal::take_sync_turn() {
  std::unique_lock<std::mutex> lk(sync_mu_);
  sync_cv_.wait(lk, [&] { return !sync_in_flight_; });
  sync_in_flight_ = true;
}

void TxnWal::give_sync_turn(bool durable) {
  std::lock_guard<std::mutex> lk(sync_mu_);
  sync_in_flight_ = false;
  if (durable) {
    durable_total_ = std::max(durable_total_, written_total_.load(std::memory_order_acquire));
    bytes_since_sync_.store(0, std::memory_order_relaxed);
  }
  sync_cv_.notify_all();
}

Status TxnWal::compact() {
  // Other processes' records share the file.
  if (shared_) {
    return LirnDBError::InvalidArgument("a log shared between processes is never rewritten");
  }
  std::lock_guard<std::mutex> g(mu_);
  if (stopped()) return stopped_error();
  LIRNDB_RETURN_IF_ERROR(flush_locked());
  // No fsync may run on the file while it is being replaced.
  take_sync_turn();
  Status s = compact_locked();
  give_sync_turn(s.ok());
  return s;
}

namespace {

// Builds the records of a new log in pieces and hands each full piece to
// the file.
class LogRewriter {
 public:
  explicit LogRewriter(WalFile& out) : out_(out) { piece_.reserve(TxnWal::kWriterBufferSize); }

  Status add(uint8_t type, uint64_t txn_id, uint64_t timestamp, std::string_view key,
             std::string_view value) {
    LIRNDB_RETURN_IF_ERROR(encode_wal_record(&piece_, type, txn_id, timestamp, key, value));
    ++records_;
    if (piece_.size() >= TxnWal::kWriterBufferSize) return write_piece();
    return {};
  }
  Status finish() { return write_piece(); }

  uint64_t records() const { return records_; }
  uint64_t bytes() const { return bytes_; }

 private:
  Status write_piece() {
    if (piece_.empty()) return {};
    LIRNDB_RETURN_IF_ERROR(out_.append(piece_.data(), piece_.size()));
    bytes_ += piece_.size();
    piece_.clear();
    return {};
  }

  WalFile& out_;
  std::string piece_;
  uint64_t records_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace

Status TxnWal::compact_locked() {
  // Replays the file exactly as recovery does (see replay_committed), but
  // keeps the records of the transactions still open at its end.
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, WalReader::open_file(path_));
  absl::flat_hash_map<std::string, std::string> state;
  struct OpenTxn {
    uint64_t first_seen = 0;
    std::vector<TxnWalEntry> records;
  };
  absl::flat_hash_map<uint64_t, OpenTxn> open;
  uint64_t seen = 0;
  TxnWalEntry e;
  while (TxnWalEntry::decode(*reader, &e).ok()) {
    switch (static_cast<WalRecordType>(e.record_type)) {
      case WalRecordType::TxnBegin: {
        OpenTxn& t = open[e.txn_id];
        t.records.clear();
        t.first_seen = seen++;
        t.records.push_back(std::move(e));
        break;
      }
      case WalRecordType::Data:
      case WalRecordType::Delete: {
        auto [it, fresh] = open.try_emplace(e.txn_id);
        if (fresh) it->second.first_seen = seen++;
        it->second.records.push_back(std::move(e));
        break;
      }
      case WalRecordType::TxnCommit: {
        auto it = open.find(e.txn_id);
        if (it == open.end()) break;
        for (TxnWalEntry& w : it->second.records) {
          if (w.record_type == lirndb_core::to_byte(WalRecordType::Data)) {
            state.insert_or_assign(std::move(w.key), std::move(w.value));
          } else if (w.record_type == lirndb_core::to_byte(WalRecordType::Delete)) {
            state.erase(w.key);
          }
        }
        open.erase(it);
        break;
      }
      case WalRecordType::TxnAbort:
        open.erase(e.txn_id);
        break;
      default:  // checkpoints and other markers carry no data
        break;
    }
  }
  reader.reset();

  const std::filesystem::path tmp = path_.native() + kCompactingSuffix;
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalFile> out,
                          opener_ ? opener_(tmp) : open_posix_wal_file(tmp));
  if (!out) return LirnDBError::Internal("log file opener returned no file");
  auto discard = [&](Status failed) {
    out.reset();
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return failed;
  };
  // A new log left behind by an earlier crash is overwritten.
  if (Status s = out->truncate(0); !s.ok()) return discard(std::move(s));
  LogRewriter w(*out);
  Status s;
  if (!state.empty()) {
    std::vector<const std::pair<const std::string, std::string>*> sorted;
    sorted.reserve(state.size());
    for (const auto& kv : state) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    const uint64_t id = fetch_next_txn_id();
    const uint64_t ts = cached_timestamp_us();
    s = w.add(lirndb_core::to_byte(WalRecordType::TxnBegin), id, ts, {}, {});
    for (size_t i = 0; i < sorted.size() && s.ok(); ++i) {
      s = w.add(lirndb_core::to_byte(WalRecordType::Data), id, ts, sorted[i]->first,
                sorted[i]->second);
    }
    if (s.ok()) s = w.add(lirndb_core::to_byte(WalRecordType::TxnCommit), id, ts, {}, {});
  }
  std::vector<OpenTxn*> pending;
  pending.reserve(open.size());
  for (auto& [id, t] : open) pending.push_back(&t);
  std::sort(pending.begin(), pending.end(),
            [](const OpenTxn* a, const OpenTxn* b) { return a->first_seen < b->first_seen; });
  for (size_t i = 0; i < pending.size() && s.ok(); ++i) {
    for (const TxnWalEntry& r : pending[i]->records) {
      s = w.add(r.record_type, r.txn_id, r.timestamp, r.key, r.value);
      if (!s.ok()) break;
    }
  }
  if (s.ok()) s = w.finish();
  if (s.ok()) s = out->sync();
  if (!s.ok()) return discard(std::move(s));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return discard(LirnDBError::FromErrno(errno));

  // The name now holds the new log: every later write goes there.
  file_ = std::move(out);
  file_end_ = w.bytes();
  written_total_.fetch_add(w.bytes(), std::memory_order_release);
  entry_count_.store(w.records(), std::memory_order_relaxed);
  // Until the directory is on disk a crash may bring back the old log, and
  // with it lose whatever is appended to the new one from here on.
  Status d(lirndb_core::fsync_directory(path_.parent_path()));
  if (!d.ok()) stop(d.error());
  return d;
}

Result<WalReplay> TxnWal::replay_for_recovery() const {
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, WalReader::open_file(path_));
  return replay_records(*reader);
}

}  // namespace lirndb_storage

#include "lirndb-storage/src/txn_wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

constexpr size_t kCopyChunk = size_t{1} << 20;

// True when the file at `path` has more than one link.
bool log_has_other_names(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

// When the file at `path` has more than one link, moves its bytes to a file
// of their own (TxnWal::open). Only for the file's one user.
Status give_log_its_own_file(const std::filesystem::path& path) {
  if (!log_has_other_names(path)) return {};
  auto source = lirndb_core::open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!source.ok()) return LirnDBError(source.error());
  const lirndb_core::Fd in = std::move(source).value();
  auto copied = lirndb_core::replace_file(path, [&](int out) -> lirndb_core::SysStatus {
    std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
    for (off_t off = 0;;) {
      const ssize_t got = ::pread(in.get(), chunk.get(), kCopyChunk, off);
      if (got < 0) {
        if (errno == EINTR) continue;
        return lirndb_core::errno_code(errno);
      }
      if (got == 0) return {};
      if (auto w = lirndb_core::write_all(out, chunk.get(), static_cast<size_t>(got)); !w.ok()) {
        return w;
      }
      off += got;
    }
  });
  if (!copied.ok()) return LirnDBError::FromErrorCode(copied.error().code);
  return {};
}

// A shared log whose file has other names, beside other users of it.
LirnDBError has_other_names(const std::filesystem::path& path) {
  return LirnDBError::InvalidArgument(
      fmt::format("{} has another name (a hard link) and other processes hold the directory; it is "
                  "never written through",
                  path.filename().string()));
}

// Leaves a gate on scope exit.
struct GateExit {
  const GateSeat* seat;
  ~GateExit() {
    if (seat) seat->leave();
  }
};

}  // namespace

TxnWal::TxnWal(std::filesystem::path path, std::unique_ptr<WalFile> file,
               const TxnWalOptions& options)
    : path_(std::move(path)),
      file_(std::move(file)),
      opener_(options.opener),
      shared_(options.shared),
      seat_(options.shared ? options.seat : GateSeat{}),
      next_txn_id_(seat_ ? seat_.txn_ids() : std::make_shared<std::atomic<uint64_t>>(1)) {
  buf_.reserve(kWriterBufferSize);
}

TxnWal::~TxnWal() {
  // No takeover runs this log's repair once it is going.
  if (seat_) seat_.repair_with({});
}

Result<std::shared_ptr<TxnWal>> TxnWal::open(const std::filesystem::path& path,
                                             const WalFileOpener& opener) {
  TxnWalOptions options;
  options.opener = opener;
  return open(path, options);
}

Result<std::shared_ptr<TxnWal>> TxnWal::open(const std::filesystem::path& path,
                                             const TxnWalOptions& options) {
  if (!options.shared) {
    LIRNDB_RETURN_IF_ERROR(give_log_its_own_file(path));
  } else if (log_has_other_names(path)) {
    // Moved only while no other user can have the old file open.
    bool moved = false;
    if (options.seat) {
      LIRNDB_ASSIGN_OR_RETURN(moved,
                              options.seat.run_alone([&] { return give_log_its_own_file(path); }));
    }
    if (!moved) return has_other_names(path);
  }
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalFile> file,
                          options.opener ? options.opener(path) : open_posix_wal_file(path));
  if (!file) return LirnDBError::Internal("log file opener returned no file");
  std::shared_ptr<TxnWal> wal(new TxnWal(path, std::move(file), options));
  // A writer that died inside the gate may have left a torn record, cut
  // before anyone appends behind it, and transactions that can never
  // commit, ended for every process; the open's own first entry below may
  // be the takeover. The log outlives its repair (see the destructor).
  if (wal->seat_) {
    wal->seat_.repair_with(
        [w = wal.get()](uint32_t dead_pid) { return w->end_dead_writer(dead_pid); });
  }
  LIRNDB_RETURN_IF_ERROR(wal->recover_state());
  if (!options.shared) {
    // A compaction that a crash interrupted left its unfinished new log;
    // the log in place is the one that counts.
    std::error_code ec;
    std::filesystem::remove(path.native() + kCompactingSuffix, ec);
  }
  return wal;
}

Result<uint64_t> TxnWal::file_size() {
  lirndb_core::MutexLock g(mu_);  // compaction may replace the file
  LIRNDB_ASSIGN_OR_RETURN(const WalFile::Stat st, file_->stat());
  return st.size;
}

Status TxnWal::end_dead_writer(uint32_t dead_pid) const {
  return lirndb_storage::end_dead_writer(*file_, path_, dead_pid);
}

Result<lirndb_core::Fd> TxnWal::duplicate_file() {
  lirndb_core::MutexLock g(mu_);  // compaction may replace the file
  return file_->duplicate();
}

Result<std::unique_ptr<WalReader>> TxnWal::read_file() {
  LIRNDB_ASSIGN_OR_RETURN(lirndb_core::Fd fd, duplicate_file());
  return WalReader::open_fd(std::move(fd));
}

Status TxnWal::recover_state() {
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, read_file());
  const uint64_t pid = static_cast<uint32_t>(::getpid());
  uint64_t count = 0;
  uint64_t max_counter = 0;
  auto note = [&](const TxnWalEntry& e) {
    ++count;
    if ((e.txn_id >> 32) == pid) max_counter = std::max(max_counter, e.txn_id & 0xFFFFFFFFu);
  };
  // A private log is cut after its last readable record at once; a shared
  // one only inside its gate (below), and one without a gate never.
  LIRNDB_ASSIGN_OR_RETURN(uint64_t valid_end,
                          read_to_last_record(*reader, shared_ ? nullptr : file_.get(), path_, note,
                                              &saved_tail_path_));
  if (seat_) {
    // Inside the gate no live process is writing, so an unreadable tail is a
    // dead writer's and is cut as in a private log. The bulk of the file was
    // read above, outside it; inside, only what other processes appended
    // since. One attempt: while a live process is inside, the bytes after
    // the last record are its write in flight (a dead writer's tail is cut
    // by whoever takes the gate over from it), so there is nothing to cut
    // and no reason to wait behind its commit, however long.
    Status in = seat_.enter(std::chrono::microseconds(0));
    if (in.ok()) {
      GateExit exit{&seat_};
      LIRNDB_ASSIGN_OR_RETURN(reader, read_file());
      if (reader->size() < valid_end) return LirnDBError::Io("the shared log shrank while opened");
      reader->seek(valid_end);
      LIRNDB_ASSIGN_OR_RETURN(
          valid_end, read_to_last_record(*reader, file_.get(), path_, note, &saved_tail_path_));
    } else if (in.error().kind() != LirnDBError::Kind::Lock) {
      return in;
    }
  }
  raise_next_txn_id((pid << 32) + max_counter + 1);
  entry_count_.store(count);
  // Records a crashed writer left in the page cache become durable before
  // they are replayed and built upon.
  LIRNDB_RETURN_IF_ERROR(file_->sync());
  lirndb_core::MutexLock g(mu_);  // not shared yet: uncontended
  file_end_ = valid_end;
  open_end_ = valid_end;
  return {};
}

void TxnWal::raise_next_txn_id(uint64_t next) {
  uint64_t cur = next_txn_id_->load();
  while ((cur >> 32 != next >> 32 || cur < next) &&
         !next_txn_id_->compare_exchange_weak(cur, next)) {
  }
}

void TxnWal::stop(const LirnDBError& cause) {
  lirndb_core::MutexLock g(failure_mu_);
  // Stopped first: the cause's text may not fit in memory, the stop must
  // hold all the same.
  stopped_.store(true, std::memory_order_release);
  if (!failure_text_.empty()) return;
  try {
    failure_text_ = cause.to_string();
  } catch (...) {
    failure_text_ = "out of memory";
  }
}

LirnDBError TxnWal::stopped_error() const {
  lirndb_core::MutexLock g(failure_mu_);
  return LirnDBError::Io(fmt::format(
      "write-ahead log stopped after an earlier failure ({}); reopen to continue", failure_text_));
}

Status TxnWal::write_gated_locked(const char* data, size_t n, std::chrono::microseconds wait,
                                  bool* refused) {
  if (Status in = seat_.enter(wait); !in.ok()) {
    if (refused) *refused = true;
    return in;
  }
  GateExit exit{&seat_};
  // Inside the gate the file is ours: its current end is where our bytes
  // land, and the point to cut back to should the write fail.
  LIRNDB_ASSIGN_OR_RETURN(const WalFile::Stat st, file_->stat());
  const uint64_t end = st.size;
  Status s = file_->append(data, n);
  if (s.ok()) {
    file_end_ = end + n;
    written_total_.fetch_add(n, std::memory_order_release);
    return s;
  }
  if (!file_->truncate(end).ok()) stop(s.error());
  return s;
}

Status TxnWal::write_file_locked(const char* data, size_t n, std::chrono::microseconds wait,
                                 bool* refused) {
  if (seat_) return write_gated_locked(data, n, wait, refused);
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
  lirndb_core::MutexLock g(mu_);
  if (stopped()) return stopped_error();
  LIRNDB_RETURN_IF_ERROR(write_locked(data, n));
  bytes_since_sync_.fetch_add(n, std::memory_order_relaxed);
  return entry_count_.fetch_add(records, std::memory_order_relaxed);
}

Result<uint64_t> TxnWal::append(const TxnWalEntry& entry) {
  LIRNDB_ASSIGN_OR_RETURN(
      const uint32_t length,
      wal_record_length(entry.record_type, entry.key.size(), entry.value.size()));
  const size_t total = size_t{length} + 4;
  // Small records (markers, short writes) are encoded on the stack.
  char stack[512];
  std::unique_ptr<char[]> heap;
  char* p = stack;
  if (total > sizeof stack) {
    heap.reset(new char[total]);
    p = heap.get();
  }
  encode_wal_record_at(p, length, entry.record_type, entry.txn_id, entry.timestamp, entry.key,
                       entry.value);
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
  lirndb_core::MutexLock g(mu_);
  if (stopped()) return stopped_error();
  return flush_locked();
}

Status TxnWal::sync() {
  uint64_t target;
  {
    lirndb_core::MutexLock g(mu_);
    if (stopped()) return stopped_error();
    LIRNDB_RETURN_IF_ERROR(flush_locked());
    target = written_total_.load(std::memory_order_acquire);
  }
  lirndb_core::UniqueLock lk(sync_mu_);
  // Wait while another fsync is in flight: it may cover our bytes, and if it
  // does not, one follow-up fsync covers every caller that waited for it.
  // Callers already covered return at once instead of queueing behind it.
  for (;;) {
    if (stopped()) return stopped_error();
    if (durable_total_ >= target) return {};
    if (!sync_in_flight_) break;
    sync_cv_.wait(lk.native());
  }
  sync_in_flight_ = true;
  // Everything written before this load is covered by the fsync below.
  const uint64_t covering = written_total_.load(std::memory_order_acquire);
  lk.unlock();
  Status s;
  try {
    s = file_->sync();
  } catch (...) {
    // The fsync's own error did not fit in memory: it failed all the same,
    // and the turn must be given back.
    s = LirnDBError::Io("out of memory");
  }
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

Result<TxnWal::SyncedLog> TxnWal::open_synced() {
  if (shared_ && !seat_) {
    return LirnDBError::InvalidArgument("a shared log without a gate has no record boundary");
  }
  SyncedLog view;
  {
    lirndb_core::MutexLock g(mu_);
    if (stopped()) return stopped_error();
    LIRNDB_RETURN_IF_ERROR(flush_locked());
    if (seat_) {
      // Inside the gate no process is writing: the file ends at a record.
      LIRNDB_RETURN_IF_ERROR(seat_.enter(kSharedWriteTimeout));
      GateExit exit{&seat_};
      LIRNDB_ASSIGN_OR_RETURN(const WalFile::Stat st, file_->stat());
      view.length = st.size;
    } else {
      view.length = file_end_;
    }
    // The file written, duplicated under the mutex: no compaction can put
    // another file in its place between taking the length and this.
    LIRNDB_ASSIGN_OR_RETURN(view.fd, file_->duplicate());
  }
  LIRNDB_RETURN_IF_ERROR(sync());
  return view;
}

Status TxnWal::truncate() {
  // Other processes' records share the file.
  if (shared_) return LirnDBError::InvalidArgument("a log shared between processes is never cut");
  lirndb_core::MutexLock g(mu_);
  if (stopped()) return stopped_error();
  LIRNDB_RETURN_IF_ERROR(file_->truncate(0));
  buf_.clear();
  file_end_ = 0;
  open_end_ = 0;
  entry_count_.store(0, std::memory_order_relaxed);
  bytes_since_sync_.store(0, std::memory_order_relaxed);
  Status s = file_->sync();
  if (!s.ok()) stop(s.error());
  return s;
}

void TxnWal::take_sync_turn() {
  lirndb_core::UniqueLock lk(sync_mu_);
  while (sync_in_flight_) sync_cv_.wait(lk.native());
  sync_in_flight_ = true;
}

void TxnWal::give_sync_turn(bool durable) {
  lirndb_core::MutexLock lk(sync_mu_);
  sync_in_flight_ = false;
  if (durable) {
    durable_total_ = std::max(durable_total_, written_total_.load(std::memory_order_acquire));
    bytes_since_sync_.store(0, std::memory_order_relaxed);
  }
  sync_cv_.notify_all();
}

Result<WalReplay> TxnWal::replay_for_recovery() const {
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, WalReader::open_file(path_));
  return replay_records(*reader);
}

}  // namespace lirndb_storage

#include "lirndb-storage/src/process_coordination.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-storage/src/lock.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

constexpr char kMagic[8] = {'L', 'R', 'N', 'M', 'V', '_', 'C', 'C'};
constexpr uint64_t kStaleHeartbeatUs = 60'000'000;

uint64_t wall_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

LirnDBError errno_error() {
  return LirnDBError::FromErrno(errno);
}

// Largest pid the kernel hands out; values read from the shared file above
// it (or above INT_MAX) are never probed.
uint32_t pid_max() {
  static const uint32_t value = [] {
    std::ifstream in("/proc/sys/kernel/pid_max");
    uint64_t v = 0;
    if (in >> v && v > 0 && v <= static_cast<uint64_t>(INT_MAX)) return static_cast<uint32_t>(v);
    return static_cast<uint32_t>(4194304);  // the kernel's hard ceiling
  }();
  return value;
}

// Writes a complete, initialised file under a temporary name and links it to
// `path` (dir / kMvccMetadataFile). With kKeepExisting, losing the race to
// another creator (EEXIST) is success: the other file is equally complete.
Status create_metadata_file(
    const std::filesystem::path& path,
    lirndb_core::ReplaceMode mode = lirndb_core::ReplaceMode::kKeepExisting) {
  std::vector<uint8_t> bytes(kMvccMetadataSize, 0);
  MvccHeader::init(reinterpret_cast<MvccHeader*>(bytes.data()));
  auto made = lirndb_core::replace_file(
      path, [&](int fd) { return lirndb_core::write_all(fd, bytes.data(), bytes.size()); }, mode);
  if (!made.ok()) return LirnDBError(made.error().code);
  return lirndb_core::OkStatus();
}

// A file cut short, one whose first bytes are not the magic, or anything
// but a regular file: not a file of any format version. A file with another
// name (a hard link) is treated the same: it is never written through.
bool metadata_damaged(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<uint64_t>(st.st_size) < kMvccMetadataSize) {
    return true;
  }
  char magic[sizeof kMagic];
  return ::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
         std::memcmp(magic, kMagic, sizeof kMagic) != 0;
}

// The metadata file, never through a symlink: a link at the name fails
// with ELOOP (and counts as damage), so nothing it leads to is mapped,
// extended or written.
lirndb_core::SysResult<lirndb_core::Fd> open_metadata(const std::filesystem::path& path) {
  return lirndb_core::open_file(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

LirnDBError has_other_names(const char* file) {
  return LirnDBError::InvalidArgument(
      fmt::format("{} has another name (a hard link) and other processes hold the directory; it is "
                  "never written through",
                  file));
}

}  // namespace

void MvccHeader::init(MvccHeader* h) {
  std::memset(static_cast<void*>(h), 0, sizeof(MvccHeader));
  std::memcpy(h->magic, kMagic, sizeof kMagic);
  h->version = kMvccVersion;
  h->page_size = 4096;
  h->slot_count = static_cast<uint32_t>(kReaderSlotCount);
  h->base_epoch = 1;
  h->created = (wall_us() / 1000) << 16;
  h->writer.store(0);
  h->commit_counter.store(0);
  h->zero = 0;
}

Status MvccHeader::validate(const MvccHeader& h) {
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) {
    return LirnDBError::Corruption("Invalid MVCC metadata magic");
  }
  if (h.version != kMvccVersion) {
    return LirnDBError::Corruption(
        fmt::format("Unsupported MVCC version: {} (expected {})", h.version, kMvccVersion));
  }
  return lirndb_core::OkStatus();
}

void clear_writer_slot_of_unused_directory(const std::filesystem::path& dir) {
  auto opened = open_metadata(dir / kMvccMetadataFile);
  if (!opened.ok()) return;  // none yet, or a link: nothing of ours to mend
  const lirndb_core::Fd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || metadata_damaged(fd.get(), st)) return;
  alignas(MvccHeader) unsigned char bytes[sizeof(MvccHeader)];
  if (::pread(fd.get(), bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return;
  uint32_t version = 0, writer = 0;
  std::memcpy(&version, bytes + offsetof(MvccHeader, version), sizeof version);
  std::memcpy(&writer, bytes + kWriterSlotOffset, sizeof writer);
  if (version != kMvccVersion || writer == 0) return;
  // No fsync: the slot is state of running processes; should a crash lose
  // this store, the next exclusive open clears the slot again.
  const uint32_t zero = 0;
  (void)::pwrite(fd.get(), &zero, sizeof zero, kWriterSlotOffset);
}

namespace {

// The live instances of this process, by the metadata file's identity.
struct OpenFiles {
  lirndb_core::Mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<ConcurrentMvcc>> by_file ABSL_GUARDED_BY(mu);
};

OpenFiles& open_files() {
  static OpenFiles* files = new OpenFiles();  // never destroyed: used until exit
  return *files;
}

}  // namespace

Result<std::shared_ptr<ConcurrentMvcc>> ConcurrentMvcc::open(const std::filesystem::path& dir) {
  OpenFiles& files = open_files();
  lirndb_core::MutexLock files_guard(files.mu);
  LIRNDB_ASSIGN_OR_RETURN(DirectoryLock lock, DirectoryLock::shared(dir));
  // Every failure below releases the shared lock: `lock` goes on return.
  auto fail = [](LirnDBError e) -> Result<std::shared_ptr<ConcurrentMvcc>> { return e; };

  std::filesystem::path path = dir / kMvccMetadataFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno_error());
    Status created = create_metadata_file(path);
    if (!created.ok()) return fail(created.error());
  }

  auto opened = open_metadata(path);
  if (!opened.ok() && opened.error().value() != ELOOP) return fail(LirnDBError(opened.error()));
  lirndb_core::Fd fd = opened.ok() ? std::move(opened).value() : lirndb_core::Fd();
  if (!fd.valid() || (::fstat(fd.get(), &st) == 0 && metadata_damaged(fd.get(), st))) {
    // Rebuilt when no other process holds the directory (a link or other
    // non-file is replaced by the rename, never written through);
    // otherwise left as it is, and refused below unless only the tail of
    // a regular file was missing.
    fd.reset();
    if (lock.alone()) (void)create_metadata_file(path, lirndb_core::ReplaceMode::kReplace);
    LIRNDB_RETURN_IF_ERROR(lock.retake_shared());
    auto reopened = open_metadata(path);
    if (!reopened.ok()) return fail(LirnDBError(reopened.error()));
    fd = std::move(reopened).value();
    if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail(
          LirnDBError::Corruption(std::string(kMvccMetadataFile) + " is not a regular file"));
    }
    if (st.st_nlink != 1) return fail(has_other_names(kMvccMetadataFile));
  }
  if (::fstat(fd.get(), &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) < kMvccMetadataSize &&
       ::ftruncate(fd.get(), static_cast<off_t>(kMvccMetadataSize)) != 0)) {
    return fail(errno_error());
  }
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  if (auto it = files.by_file.find(id); it != files.by_file.end()) {
    // An instance inherited across fork belongs to the parent's pid.
    std::shared_ptr<ConcurrentMvcc> live = it->second.lock();
    if (live && live->own_pid_ == static_cast<uint32_t>(::getpid()) && live->holds_directory()) {
      return live;  // the live instance holds its own shared lock; this one goes
    }
  }
  void* map = ::mmap(nullptr, kMvccMetadataSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  int map_err = errno;
  fd.reset();  // the mapping stays
  if (map == MAP_FAILED) return fail(LirnDBError::FromErrno(map_err));

  MvccHeader* header = static_cast<MvccHeader*>(map);
  Status valid = MvccHeader::validate(*header);
  if (!valid.ok()) {
    ::munmap(map, kMvccMetadataSize);
    return fail(valid.error());
  }
  // Another process's id in the writer slot: when no process holds the
  // directory it is stale whatever it names (a writer killed inside the
  // slot; its pid may since belong to an unrelated process, or lie beyond
  // pid_max), and waiting for it would fail every write.
  const uint32_t own_pid = static_cast<uint32_t>(::getpid());
  if (uint32_t writer = header->writer.load(); writer != 0 && writer != own_pid) {
    if (lock.alone()) header->writer.compare_exchange_strong(writer, 0);
    if (Status relocked = lock.retake_shared(); !relocked.ok()) {
      ::munmap(map, kMvccMetadataSize);
      return fail(relocked.error());
    }
  }
  std::shared_ptr<ConcurrentMvcc> m(new ConcurrentMvcc(map, own_pid, std::move(lock)));
  files.by_file[id] = m;
  return m;
}

void ConcurrentMvcc::repair_with(uint64_t log, Repair repair) {
  lirndb_core::MutexLock g(writer_mu_);
  if (repair) {
    repairs_[log] = std::move(repair);
  } else {
    repairs_.erase(log);
  }
}

Result<bool> ConcurrentMvcc::run_alone(uint64_t log, absl::FunctionRef<Status()> fn) {
  // Under the slot's mutex no log of this process is added or enters the
  // gate meanwhile; the first log is the only one once no other was added.
  lirndb_core::MutexLock g(writer_mu_);
  if (log != 1 || next_log_ != 2 || writer_holders_ > 0 || !holds_directory()) return false;
  const bool alone = directory_.alone();
  const Status ran = alone ? fn() : Status();
  if (Status relocked = directory_.retake_shared(); !relocked.ok()) {
    // Without its share of the directory the instance guards nothing: no
    // later open of this process is handed it.
    directory_held_.store(false);
    return relocked.error();
  }
  if (!ran.ok()) return ran.error();
  return alone;
}

ConcurrentMvcc::ConcurrentMvcc(void* map, uint32_t pid, DirectoryLock directory)
    : map_(map),
      header_(static_cast<MvccHeader*>(map)),
      slots_(reinterpret_cast<ReaderSlot*>(static_cast<uint8_t*>(map) + kMvccHeaderSize)),
      own_pid_(pid),
      directory_(std::move(directory)) {}

ConcurrentMvcc::~ConcurrentMvcc() {
  {
    std::unique_lock<std::shared_mutex> g(reader_slot_mu_);
    if (reader_slot_ && slots_[*reader_slot_].pid.load() == own_pid_) {
      slots_[*reader_slot_].snapshot.store(0);
      slots_[*reader_slot_].pid.store(0);
    }
  }
  uint32_t mine = own_pid_;
  header_->writer.compare_exchange_strong(mine, 0);
  ::msync(map_, kMvccMetadataSize, MS_ASYNC);
  ::munmap(map_, kMvccMetadataSize);
  directory_.release();
}

bool ConcurrentMvcc::holder_is_dead(uint32_t pid) const {
  if (pid == 0 || pid == own_pid_) return false;
  // No process has an id above pid_max: only damage puts one there.
  if (pid > pid_max()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

uint64_t ConcurrentMvcc::add_log() {
  lirndb_core::MutexLock g(writer_mu_);
  return next_log_++;
}

void ConcurrentMvcc::watch(uint64_t log, TurnHooks hooks) {
  lirndb_core::MutexLock g(writer_mu_);
  if (hooks.on_take || hooks.on_release) {
    hooks_[log] = std::move(hooks);
  } else {
    hooks_.erase(log);
  }
}

Status ConcurrentMvcc::take_slot(std::chrono::steady_clock::time_point deadline, uint64_t log) {
  for (;;) {
    uint32_t seen = header_->writer.load();
    if (seen == own_pid_) return lirndb_core::OkStatus();
    uint32_t expected = seen;
    if (seen == 0 || holder_is_dead(seen)) {
      if (header_->writer.compare_exchange_strong(expected, own_pid_)) {
        // The taking log's repair, else any other's: they all write the
        // one file.
        auto repair = repairs_.find(log);
        if (repair == repairs_.end()) repair = repairs_.begin();
        if (seen == 0 || repair == repairs_.end()) return lirndb_core::OkStatus();
        Status repaired = repair->second(seen);
        if (repaired.ok()) {
          header_->log_turns.fetch_add(1);
          return repaired;
        }
        uint32_t mine = own_pid_;
        header_->writer.compare_exchange_strong(mine, seen);
        return repaired;
      }
      seen = seen == 0 ? 0 : expected;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return LirnDBError::Lock(fmt::format("Writer lock held by process {}", seen));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void ConcurrentMvcc::free_slot() {
  uint32_t mine = own_pid_;
  header_->writer.compare_exchange_strong(mine, 0);
}

Status ConcurrentMvcc::acquire_writer(std::chrono::microseconds timeout, uint64_t log) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  lirndb_core::UniqueLock lk(writer_mu_);
  // Another log of this process is inside: its turn ends first.
  auto free_for_us = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
    return writer_holders_ == 0 || turn_log_ == log;
  };
  if (!writer_cv_.wait_until(lk.native(), deadline, free_for_us)) {
    return LirnDBError::Lock(fmt::format("Writer lock held by process {}", own_pid_));
  }
  if (writer_holders_ > 0) {
    ++writer_holders_;
    return lirndb_core::OkStatus();
  }
  LIRNDB_RETURN_IF_ERROR(take_slot(deadline, log));
  if (auto it = hooks_.find(log); it != hooks_.end() && it->second.on_take) {
    if (Status taken = it->second.on_take(); !taken.ok()) {
      free_slot();
      writer_cv_.notify_all();
      return taken;
    }
  }
  writer_holders_ = 1;
  turn_log_ = log;
  return lirndb_core::OkStatus();
}

void ConcurrentMvcc::release_writer(uint64_t log) {
  {
    lirndb_core::MutexLock g(writer_mu_);
    if (writer_holders_ == 0 || turn_log_ != log) return;
    if (--writer_holders_ > 0) return;
    auto it = hooks_.find(log);
    const bool appended = it == hooks_.end() || !it->second.on_release || it->second.on_release();
    // Before the slot is free: whoever takes it next, and whoever reads the
    // word after this, finds the log with this turn's records in it.
    if (appended) header_->log_turns.fetch_add(1);
    free_slot();
  }
  writer_cv_.notify_all();
}

size_t ConcurrentMvcc::cleanup_stale_readers() {
  const uint64_t now = wall_us();
  size_t freed = 0;
  for (size_t i = 0; i < kReaderSlotCount; ++i) {
    ReaderSlot& s = slots_[i];
    uint32_t pid = s.pid.load();
    if (pid == 0) continue;
    uint64_t hb = s.heartbeat_us.load();
    uint64_t age = now > hb ? now - hb : 0;
    bool stale = age > kStaleHeartbeatUs;
    if (!stale && pid <= pid_max()) {
      stale = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    if (stale) {
      s.pid.store(0);
      ++freed;
    }
  }
  return freed;
}

uint64_t ConcurrentMvcc::run_gc() {
  uint32_t epoch_floor = UINT32_MAX;
  uint64_t snapshot_floor = UINT64_MAX;
  bool occupied = false;
  for (size_t i = 0; i < kReaderSlotCount; ++i) {
    const ReaderSlot& s = slots_[i];
    if (s.pid.load() == 0) continue;
    occupied = true;
    epoch_floor = std::min(epoch_floor, s.epoch.load());
    uint64_t snap = s.snapshot.load();
    if (snap != 0) snapshot_floor = std::min(snapshot_floor, snap);
  }
  if (!occupied) epoch_floor = static_cast<uint32_t>(header_->base_epoch);
  return store_.gc(epoch_floor, snapshot_floor);
}

bool ConcurrentMvcc::count_commit() {
  uint64_t before = header_->commit_counter.fetch_add(1);
  if (before < kGcCommitThreshold) return false;
  header_->commit_counter.store(0);
  run_gc();
  return true;
}

}  // namespace lirndb_storage

#include "lirndb-storage/src/log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lirndb-storage/src/key_buffer.h"
#include "lirndb-storage/src/mvcc_in_memory.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

LogFollower::LogFollower(lirndb_core::Fd log_fd, GateSeat seat, Storage storage)
    : fd_(std::move(log_fd)), seat_(std::move(seat)), storage_(storage) {}

LogFollower::~LogFollower() {
  // No turn of the gate reads into the memtable once it is going.
  seat_.watch({});
}

Result<std::unique_ptr<WalReader>> LogFollower::reader() {
  auto dup = lirndb_core::duplicate_fd(fd_.get());
  if (!dup.ok()) return LirnDBError(dup.error());
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> r, WalReader::open_fd(std::move(dup).value()));
  if (r->size() < replay_.end()) return LirnDBError::Io("the shared log shrank while open");
  r->seek(replay_.end());
  return r;
}

void LogFollower::drop_dead_writers() {
  // A transaction whose writer is gone never gets its commit record: its
  // writes go now rather than stay for as long as this storage is open.
  if (!replay_.holds_open()) return;
  (void)replay_.drop_open(
      [&](uint64_t txn_id) { return seat_.writer_gone(static_cast<uint32_t>(txn_id >> 32)); });
}

Result<uint64_t> LogFollower::replay(const WalFollower::OnCommit& on_commit) {
  lirndb_core::MutexLock g(mu_);
  seen_.store(seat_.signal(), std::memory_order_release);
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, this->reader());
  const uint64_t committed = replay_.advance(*reader, on_commit);
  drop_dead_writers();
  // The log's count of records goes on from what was read here (the open's
  // own scan may have stopped earlier).
  const uint64_t read = replay_.records();
  TxnWal& log = storage_.log;
  if (read > log.entry_count()) log.count_others_records(read - log.entry_count());
  return committed;
}

void LogFollower::follow_turns() {
  seat_.watch({[this] { return follow(true); }, [this] { return end_turn(); }});
}

Status LogFollower::follow(bool taking_turn) {
  if (!taking_turn && seat_.signal() == seen_.load(std::memory_order_acquire)) return {};
  lirndb_core::MutexLock g(mu_);
  // During a turn of this storage no other process appends; what the file
  // gains is this storage's own.
  if (in_turn_) return {};
  // Read before the file: a process that appends after this load moves the
  // signal again, so the next begin reads on.
  const uint64_t signal = seat_.signal();
  if (!taking_turn && signal == seen_.load(std::memory_order_relaxed)) return {};
  // The signal moves with this storage's own turns too, after which the file
  // ends where the last read stopped: then there is nothing to catch up on.
  if (log_end_moved()) LIRNDB_RETURN_IF_ERROR(catch_up());
  drop_dead_writers();
  seen_.store(signal, std::memory_order_release);
  if (taking_turn) in_turn_ = true;
  return {};
}

bool LogFollower::log_end_moved() {
  struct stat st {};
  // A size that cannot be had is the reader's to report.
  return ::fstat(fd_.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != replay_.end();
}

Status LogFollower::catch_up() {
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, this->reader());
  // One timestamp for everything read now, each committed transaction
  // installed as its commit record is read: a key written twice keeps only
  // its last write (install replaces the version of the same timestamp), so
  // the catch-up holds about one transaction's writes beyond the live data,
  // however much was written.
  const uint64_t rid = storage_.log.fetch_next_txn_id();
  MemTableKind& memtable = storage_.memtable;
  // The lambda below runs under mu_ too (inside this call).
  WalFollower* const replay = &replay_;
  const uint64_t records_before = replay->records();
  const bool observe = static_cast<bool>(observer_);
  std::vector<ElsewhereWrite> observed;  // the keys alone, for the observer
  storage_.mvcc.apply_elsewhere_committed([&](uint64_t ts) {
    KeySet keys;
    uint64_t retired = 0;
    (void)replay->advance(*reader, [&](std::vector<WalWrite>& writes) {
      for (const WalWrite& w : writes) {
        keys.insert(KeyBuffer(w.key));
        if (observe) observed.push_back({w.key, !w.value.has_value()});
        std::optional<std::string_view> v;
        if (w.value) v = *w.value;
        memtable.install(w.key, v, rid, ts);
        retired += w.key.size() + (w.value ? w.value->size() : 0);
      }
      // The versions each install replaced wait for no reader of this
      // catch-up (none can start above ts before it ends): free them in
      // bounded steps rather than at the memtable's own pace.
      if (retired >= kCatchUpReclaimBytes) {
        memtable.reclaim();
        retired = 0;
      }
    });
    return keys;
  });
  storage_.log.count_others_records(replay->records() - records_before);
  // Shown once the versions are visible: a transaction begun after this
  // reads every write the observer is told of.
  if (observe && !observed.empty()) observer_(observed);
  return {};
}

bool LogFollower::end_turn() {
  lirndb_core::MutexLock g(mu_);
  in_turn_ = false;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return true;  // the next reads cannot be sure either
  const uint64_t end = static_cast<uint64_t>(st.st_size);
  const bool appended = end != replay_.end();
  if (end > replay_.end()) replay_.skip_to(end);
  return appended;
}

void LogFollower::observe(ElsewhereWritesObserver observer) {
  lirndb_core::MutexLock g(mu_);
  observer_ = std::move(observer);
}

}  // namespace lirndb_storage

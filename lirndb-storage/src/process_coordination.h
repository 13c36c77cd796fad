// Multi-process coordination: the file ".mvcc_metadata" through which the
// processes that open one database directory in multi-process mode take
// turns writing and count their commits, and ConcurrentMvcc, this process's
// view of it.
//
// Layout (65,600 bytes, little-endian, used through a shared writable
// mapping): a 64-byte header followed by 1024 reader slots of 64 bytes.
//   header  0 magic "LRNMV_CC" | 8 version u32 = 1 | 12 u32 4096 | 16 slot count u32 = 1024
//          20 reserved | 24 base epoch u64 = 1 | 32 creation stamp u64 (ms << 16)
//          40 writer slot atomic u32 (pid, 0 = free)
//          44 log turns atomic u32 (a reserved word: see below)
//          48 commit counter atomic u64 | 56 u32 0 | 60 reserved
//   slot    0 pid u32 (0 = free) | 4 reserved | 8 oldest snapshot u64 | 16 epoch u32
//          20 reserved | 24 heartbeat u64 (wall-clock us) | 32..63 reserved
//
// The log-turns word is one of the header's reserved words, whose content
// the format leaves undefined and which no reader of the format reads: this
// library adds 1 to it (wrapping) at the end of every turn at the writer
// slot that appended to the log, before the slot is freed. A process that
// finds it and the commit counter as it left them knows, without a system
// call, that no process appended since. Builds that do not know the word
// leave it alone; their commits still move the commit counter.
//
// This process never registers a reader slot; slots in use come from other
// programs sharing the file. The writer slot admits one writing process at a
// time; inside the process, one log (one open of the directory) at a time:
// its threads share the turn, and it ends when the last of them is done.
//
// Each multi-process handle holds the directory's lock shared, an exclusive
// open holds it exclusively (DirectoryLock, lock.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/functional/function_ref.h"
#include "lirndb-core/mutex.h"
#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"
#include "lirndb-storage/src/lock.h"
#include "lirndb-storage/src/shared_log_gate.h"
#include "lirndb-storage/src/version_store.h"

namespace lirndb_storage {

inline constexpr char kMvccMetadataFile[] = ".mvcc_metadata";
inline constexpr size_t kMvccHeaderSize = 64;
inline constexpr size_t kReaderSlotSize = 64;
inline constexpr size_t kReaderSlotCount = 1024;
inline constexpr size_t kMvccMetadataSize = kMvccHeaderSize + kReaderSlotSize * kReaderSlotCount;
inline constexpr uint32_t kMvccVersion = 1;
inline constexpr uint64_t kGcCommitThreshold = 1000;
inline constexpr off_t kWriterSlotOffset = 40;  // the header's writer slot

struct alignas(8) MvccHeader {
  char magic[8];
  uint32_t version;
  uint32_t page_size;  // written as 4096, read by nothing
  uint32_t slot_count;
  uint32_t reserved0;
  uint64_t base_epoch;
  uint64_t created;  // wall-clock ms << 16
  std::atomic<uint32_t> writer;
  std::atomic<uint32_t> log_turns;  // reserved in the format; see the file comment
  std::atomic<uint64_t> commit_counter;
  uint32_t zero;
  uint32_t reserved2;

  // A fresh header: magic, version 1, 4096, 1024 slots, base epoch 1, the
  // creation stamp from the wall clock, writer 0, counter 0.
  static void init(MvccHeader* h);
  // Corruption "Invalid MVCC metadata magic" or
  // "Unsupported MVCC version: {} (expected 1)".
  static lirndb_core::Status validate(const MvccHeader& h);
};
static_assert(sizeof(MvccHeader) == kMvccHeaderSize);
static_assert(std::is_standard_layout_v<MvccHeader> &&
              offsetof(MvccHeader, writer) == kWriterSlotOffset &&
              offsetof(MvccHeader, log_turns) == 44 && offsetof(MvccHeader, commit_counter) == 48);

struct alignas(8) ReaderSlot {
  std::atomic<uint32_t> pid;
  uint32_t reserved0;
  std::atomic<uint64_t> snapshot;
  std::atomic<uint32_t> epoch;
  uint32_t reserved1;
  std::atomic<uint64_t> heartbeat_us;
  uint8_t reserved2[32];
};
static_assert(sizeof(ReaderSlot) == kReaderSlotSize);
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free);

// For an opener that holds the directory lock exclusively: no process has
// the directory open then, so the writer slot of its .mvcc_metadata is
// stale whatever it holds (the id of a writer killed inside it, which may
// since name an unrelated live process), and is cleared. Only a regular
// file (never one reached through a symlink) whose header is of this format
// version is touched; anything else is left for the multi-process open to
// judge. Best effort: on any failure nothing is changed.
void clear_writer_slot_of_unused_directory(const std::filesystem::path& dir);

// This process's mapping of a directory's coordination file: the writer
// slot, the commit counter, the reader slots and the shared versions.
// Thread-safety: every method is thread-safe unless it says otherwise.
class ConcurrentMvcc : public SharedLogGate {
 public:
  // Also holds the directory's lock shared for its lifetime, so an
  // exclusive open and a multi-process open of one directory never both
  // succeed (DatabaseLocked while an exclusive holder is inside); taking it
  // creates `dir` if missing. Then creates .mvcc_metadata atomically (a
  // fully initialised temporary file linked into place, so a crash never
  // leaves a half-written header) or attaches to the existing one and
  // validates its header. A damaged file (cut short, or without the magic)
  // is rebuilt when no other open holds the directory; otherwise a short
  // one is extended with zero bytes and, like any bad header, refused.
  // Within one process every open of the same file returns the one live
  // instance, so all its users share one holder count of the writer slot.
  // Nothing of the log is touched here: its logs hand it their repairs.
  static lirndb_core::Result<std::shared_ptr<ConcurrentMvcc>> open(
      const std::filesystem::path& dir);
  ~ConcurrentMvcc();
  ConcurrentMvcc(const ConcurrentMvcc&) = delete;
  ConcurrentMvcc& operator=(const ConcurrentMvcc&) = delete;

  // A new log of this process (one open of the directory), with no hooks.
  // Log 0 is the anonymous log, for callers that write no log.
  uint64_t add_log();

  // The gate of the shared log is the writer slot: enter is acquire_writer,
  // leave release_writer. A log's hooks run under the slot's mutex (no call
  // back into this object): a repair when the slot is taken over from a
  // writer that is gone (see acquire_writer); on_take right after the slot
  // is taken, before any holder is inside (a failure gives the slot back
  // and fails the acquire); on_release right before the slot is freed
  // (true: the turn appended, and the log-turns word moves). run_alone
  // holds the directory exclusively around `fn`, under the slot's mutex,
  // when the log is the first and only one this instance handed out. The
  // signal combines the log-turns word and the commit counter.
  lirndb_core::Status enter(std::chrono::microseconds timeout, uint64_t log) override {
    return acquire_writer(timeout, log);
  }
  void leave(uint64_t log) override { release_writer(log); }
  void watch(uint64_t log, TurnHooks hooks) override;
  void repair_with(uint64_t log, Repair repair) override;
  lirndb_core::Result<bool> run_alone(uint64_t log,
                                      absl::FunctionRef<lirndb_core::Status()> fn) override;
  uint64_t signal() const override {
    const LogSignal s = log_signal();
    return (uint64_t{s.turns} << 32) ^ s.commits;
  }
  bool writer_gone(uint32_t pid) const override { return holder_is_dead(pid); }

  // Takes the writer slot for `log`, polling every 100 us until `timeout`
  // (0: one attempt). Re-entrant: the threads of one log share its turn,
  // each successful call paired with one release_writer(); another log of
  // this process waits for the turn to end. A slot held by a process that
  // no longer exists, or by an id no process can have (above pid_max), is
  // taken over, and a log's repair (repair_with) runs before the call
  // returns; once it succeeds, the log-turns word moves, so every process
  // reads what it appended. If it fails, the old id goes back into the slot
  // (the next taker repairs again) and its error is returned. Fails with
  // Lock "Writer lock held by process {}".
  lirndb_core::Status acquire_writer(std::chrono::microseconds timeout, uint64_t log = 0);
  // Ends one acquire of `log`; the slot is freed when the turn's last
  // holder ends, and only if it still holds this process's id.
  void release_writer(uint64_t log = 0);

  // Frees reader slots whose heartbeat is older than 60 s or whose process
  // is gone. Returns the number freed.
  size_t cleanup_stale_readers();
  // Adds one commit; when the counter was at 1000 or more before, resets it
  // and runs gc. Returns true when gc ran.
  bool count_commit();
  // The transaction-id counter shared by every log this process opens on
  // the directory (see TxnWalOptions::txn_ids).
  const std::shared_ptr<std::atomic<uint64_t>>& txn_ids() const override { return txn_ids_; }

 private:
  // Tests only (tests/storage/support/concurrent_mvcc_peer.h): the mapped
  // header and reader slots, the shared versions, and the members below.
  friend class ConcurrentMvccPeer;

  // The header's log-turns word and commit counter, which move whenever a
  // process has appended to the log: equal values, read before and after,
  // mean no process appended in between (one atomic load each).
  struct LogSignal {
    uint32_t turns = 0;
    uint64_t commits = 0;
    friend bool operator==(const LogSignal&, const LogSignal&) = default;
  };
  LogSignal log_signal() const {
    return LogSignal{header_->log_turns.load(), header_->commit_counter.load()};
  }
  // The versions' gc over the floors the reader slots give.
  uint64_t run_gc();

  ConcurrentMvcc(void* map, uint32_t pid, DirectoryLock directory);
  bool holder_is_dead(uint32_t pid) const;
  // False once the directory's shared lock was lost (run_alone could not
  // take it back): later opens of this process make an instance of their
  // own.
  bool holds_directory() const { return directory_held_.load(); }
  // Takes the shared slot for `log` of this process (holders_ is 0).
  lirndb_core::Status take_slot(std::chrono::steady_clock::time_point deadline, uint64_t log)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);
  void free_slot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  void* map_;
  MvccHeader* header_;
  ReaderSlot* slots_;
  uint32_t own_pid_;
  DirectoryLock directory_;  // held shared; exclusively inside run_alone
  std::atomic<bool> directory_held_{true};
  std::shared_mutex reader_slot_mu_;
  std::optional<size_t> reader_slot_;  // never set by this library
  lirndb_core::Mutex writer_mu_;
  std::condition_variable writer_cv_;  // signalled when a turn ends
  uint32_t writer_holders_ ABSL_GUARDED_BY(writer_mu_) = 0;
  uint64_t turn_log_ ABSL_GUARDED_BY(writer_mu_) = 0;  // whose turn, while holders_ > 0
  uint64_t next_log_ ABSL_GUARDED_BY(writer_mu_) = 1;
  std::map<uint64_t, TurnHooks> hooks_ ABSL_GUARDED_BY(writer_mu_);
  std::map<uint64_t, Repair> repairs_ ABSL_GUARDED_BY(writer_mu_);
  VersionStore store_;
  const std::shared_ptr<std::atomic<uint64_t>> txn_ids_ =
      std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace lirndb_storage

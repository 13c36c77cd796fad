// LogFollower: in multi-process mode, the reader of the records the other
// processes append to the shared log, and the catch-up that applies their
// committed transactions to this process's storage.
//
// It reads the log from where it last stopped to the last complete record,
// through a read-only descriptor of its own, and holds each transaction
// until its commit or abort record comes (WalFollower). What it applies
// goes into the storage's memtable under a timestamp from the storage's
// MVCC manager (one per catch-up); it counts what it read in the storage's
// log. Those three are all it sees of the storage.
//
// Invariants:
// - A transaction begun after a catch-up returned reads every committed
//   transaction it read, and the observer was shown their keys before it
//   returned.
// - No read when nothing was appended: the gate's signal as of the last read
//   is kept, and a catch-up that finds the signal unchanged returns without
//   a system call; one whose file ends where the last read stopped (the
//   signal moved for this storage's own turn) makes one fstat. The signal is
//   loaded before the file is read, so an append that the read missed moves
//   it again.
// - A turn of this storage at the writer gate (from its on_take hook to its
//   on_release hook) first reads the log to its end; until the turn ends no
//   other process appends, so nothing is read during it, and what the file
//   gained by its end is this storage's own (already in its memtable): it is
//   passed over, never applied again.
// - A catch-up holds about one transaction's writes beyond the live data,
//   however much was written: each committed transaction is installed as its
//   commit record is read (a key written twice keeps its last write), and
//   the versions the installs replaced are freed every
//   kCatchUpReclaimBytes of writes.
// - A held transaction whose writer is gone (SharedLogGate::writer_gone of
//   the pid in its id) can never commit and is let go at once.
//
// Thread-safety: thread-safe. The follower's mutex serialises its reads;
// the turn hooks run it under the gate's own mutex, which comes before it
// in the lock order (mvcc_in_memory.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lirndb-core/mutex.h"
#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_storage {

class MemTableKind;
class MvccManager;

// The catch-up frees the versions its installs replaced once this many bytes
// of writes were installed since it last did.
inline constexpr uint64_t kCatchUpReclaimBytes = uint64_t{8} << 20;

// A key another process's committed transaction wrote, and whether it was
// deleted; shown to an observer (DurableStorage::observe_elsewhere_writes)
// as this storage applies it.
struct ElsewhereWrite {
  std::string key;
  bool deleted = false;
};
using ElsewhereWritesObserver = std::function<void(std::span<const ElsewhereWrite> writes)>;

class LogFollower {
 public:
  // What the follower sees of the storage: transaction ids and the count of
  // records from its log, catch-up timestamps from its MVCC manager, and the
  // memtable it installs into. All three outlive the follower.
  struct Storage {
    TxnWal& log;
    MvccManager& mvcc;
    MemTableKind& memtable;
  };

  // Follows the log open read-only at `log_fd`, from `seat` at its gate,
  // from offset 0.
  LogFollower(lirndb_core::Fd log_fd, GateSeat seat, Storage storage);
  // Stops the turn hooks (follow_turns) first.
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // The replay at open: reads the log from its start to its last complete
  // record, handing each committed transaction's writes to `on_commit`, and
  // goes on later from there, the open transactions held. Returns the
  // number committed.
  lirndb_core::Result<uint64_t> replay(const WalFollower::OnCommit& on_commit);
  // From now on the storage's turns at the gate start with follow(true) and
  // end with end_turn().
  void follow_turns();

  // Applies the committed transactions of the records appended since the
  // last read. At the start of a turn (`taking_turn`) the log is read to its
  // end; otherwise nothing is read while a turn is on, and nothing at all
  // when the gate's signal is unchanged since the last read.
  lirndb_core::Status follow(bool taking_turn);
  // The end of the storage's turn: what the file holds beyond the records
  // read so far is its own. True when the turn appended.
  bool end_turn();

  // `observer` is shown the keys of each catch-up's writes, in log order,
  // once they are visible; it runs under the follower's mutex (see
  // DurableStorage::observe_elsewhere_writes). Replaces an earlier one; an
  // empty one ends it.
  void observe(ElsewhereWritesObserver observer);

 private:
  // A reader of the log as it is now, at the end of the records taken.
  lirndb_core::Result<std::unique_ptr<WalReader>> reader() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // True when the file does not end where the last read stopped (or its size
  // cannot be had).
  bool log_end_moved() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Reads the records appended since the last read and applies the committed
  // transactions among them.
  lirndb_core::Status catch_up() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Lets go of the held transactions whose writer is gone.
  void drop_dead_writers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const lirndb_core::Fd fd_;  // the log, read-only
  const GateSeat seat_;
  const Storage storage_;
  // The gate's signal as of the last read; reading it needs no lock.
  std::atomic<uint64_t> seen_{0};
  lirndb_core::Mutex mu_;
  WalFollower replay_ ABSL_GUARDED_BY(mu_);
  bool in_turn_ ABSL_GUARDED_BY(mu_) = false;
  ElsewhereWritesObserver observer_ ABSL_GUARDED_BY(mu_);
};

}  // namespace lirndb_storage

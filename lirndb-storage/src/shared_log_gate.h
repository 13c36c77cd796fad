// The gate of a log file that several processes append to, as the logs of
// this process see it, and one log's seat at it. The coordination between
// processes implements the gate (ConcurrentMvcc, process_coordination.h);
// the log (TxnWal, txn_wal.h) and its follower (log_follower.h) use it. The
// gate knows nothing of the file: what the file needs at the edges of a turn
// (the follower's reads, a dead writer's repair, a link's removal) the log's
// side hands it as hooks.
//
// Invariants:
// - Every write to the file happens between a successful enter() and its
//   leave(), and at most one process is inside at a time, so whenever no one
//   is inside the file ends at a record boundary, unless a writer died
//   inside; the first to enter after it runs a repair, before anyone of its
//   process is inside.
// - A log names one log of this process (one open of the file); the threads
//   of one log share its turn, and another log of this process waits for it
//   to end.
// - Hooks run under the gate's own mutex and call nothing of the gate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "absl/functional/function_ref.h"
#include "lirndb-core/result.h"

namespace lirndb_storage {

class SharedLogGate {
 public:
  // What a log runs at the edges of its turns: on_take right after it is
  // admitted, before anything is written (a failure refuses the enter);
  // on_release right before it leaves, true when the turn wrote to the file.
  struct TurnHooks {
    std::function<lirndb_core::Status()> on_take;
    std::function<bool()> on_release;
  };
  // Ends what a writer that died inside the gate left in the file (a torn
  // record, its transactions that can never commit); gets its pid. Runs
  // when a turn begins with the dead writer's place taken over, before
  // on_take; a failure refuses the enter and leaves the repair to the next
  // taker.
  using Repair = std::function<lirndb_core::Status(uint32_t dead_pid)>;

  virtual ~SharedLogGate() = default;
  // Waits up to `timeout` (0: one attempt). On failure nothing is held.
  virtual lirndb_core::Status enter(std::chrono::microseconds timeout, uint64_t log) = 0;
  virtual void leave(uint64_t log) = 0;
  // Sets the log's turn hooks; empty ones stop them. Once it returns, no
  // hook set before runs any more.
  virtual void watch(uint64_t log, TurnHooks hooks) = 0;
  // Sets the log's repair; an empty one stops it. A takeover runs the repair
  // of the log taking its turn, or else any other log's (they all write the
  // one file). Once it returns, no repair set before runs any more.
  virtual void repair_with(uint64_t log, Repair repair) = 0;
  // Runs `fn` while `log` is the file's only user: no other process holds
  // the directory and no other log of this process was added. False when
  // it could not (nothing ran); an error when the gate cannot hold the
  // directory again afterwards.
  virtual lirndb_core::Result<bool> run_alone(uint64_t log,
                                              absl::FunctionRef<lirndb_core::Status()> fn) = 0;
  // A value that changes whenever a process has appended to the file: the
  // same value read twice means nobody appended in between. No system call.
  virtual uint64_t signal() const = 0;
  // True when the process `pid` is gone (or no process can have that id):
  // the records it left in the file without a commit can never commit.
  virtual bool writer_gone(uint32_t pid) const = 0;
  // The transaction-id counter of every log of this process on the file:
  // each open raises it past the ids already in the file, so they never
  // hand out the same id.
  virtual const std::shared_ptr<std::atomic<uint64_t>>& txn_ids() const = 0;
};

// One log's seat at a shared file's gate: the gate and the log's name, and
// the gate's calls for that log. Empty: a log that writes no shared file.
struct GateSeat {
  std::shared_ptr<SharedLogGate> gate;
  uint64_t log = 0;

  lirndb_core::Status enter(std::chrono::microseconds timeout) const {
    return gate->enter(timeout, log);
  }
  void leave() const { gate->leave(log); }
  void watch(SharedLogGate::TurnHooks hooks) const { gate->watch(log, std::move(hooks)); }
  void repair_with(SharedLogGate::Repair repair) const {
    gate->repair_with(log, std::move(repair));
  }
  lirndb_core::Result<bool> run_alone(absl::FunctionRef<lirndb_core::Status()> fn) const {
    return gate->run_alone(log, fn);
  }
  uint64_t signal() const { return gate->signal(); }
  bool writer_gone(uint32_t pid) const { return gate->writer_gone(pid); }
  const std::shared_ptr<std::atomic<uint64_t>>& txn_ids() const { return gate->txn_ids(); }
  explicit operator bool() const { return gate != nullptr; }
};

}  // namespace lirndb_storage

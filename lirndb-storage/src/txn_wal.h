// The transaction write-ahead log: wal.log, the only persistent form of the
// data. Every open replays it into the memtables.
//
// This header is the log's public face: TxnWal, the writer, is declared
// here; the parts it is built from come with it:
//   wal_record.h     the record layout, its encoder and decoder, and the
//                    buffer of one transaction's records
//   wal_reader.h     sequential reads of log bytes from a file or memory
//   wal_replay.h     the committed state rebuilt from the records
//   wal_tail.h       bytes after the last readable record, and their repair
//   wal_timestamp.h  the microsecond stamp every record carries
//
// Invariants kept by TxnWal:
// - The file holds only complete records: a failed or short write is rolled
//   back to the last good end; when that is impossible (or an fsync failed)
//   the log stops accepting work until it is reopened.
// - At open, bytes after the last readable record are cut off, so appends
//   never land behind unreadable bytes. A damaged tail (anything other than
//   one record cut short) is first copied to a side file next to the log.
// - Decoding trusts no length: a record's length fields must agree and fit
//   in the bytes left before anything is allocated for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lirndb-core/mutex.h"
#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"
#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/shared_log_gate.h"
#include "lirndb-storage/src/wal_file.h"
#include "lirndb-storage/src/wal_reader.h"
#include "lirndb-storage/src/wal_record.h"
#include "lirndb-storage/src/wal_replay.h"
#include "lirndb-storage/src/wal_tail.h"
#include "lirndb-storage/src/wal_timestamp.h"

namespace lirndb_storage {

// The log's file in a database directory.
inline constexpr char kWalFile[] = "wal.log";

// How long explicit flushes and syncs of a gated log wait to be admitted.
inline constexpr std::chrono::seconds kSharedWriteTimeout{5};

struct TxnWalOptions {
  // Makes the file that writes go through; empty means the POSIX file.
  WalFileOpener opener;
  // Other processes append to the same file (multi-process mode).
  // Without a gate, open does not cut the tail (it may be another process's
  // write in flight) and a failed write stops the log instead of cutting the
  // file back, since other processes' records may already follow it.
  // With a gate, the file is this process's alone while inside it: open cuts
  // an unreadable tail and a failed write is cut back, both inside the gate.
  // Writes that only make room in the buffer try the gate once and keep
  // buffering while another process is inside.
  bool shared = false;
  GateSeat seat;
};

// The log object. Shared by the storage and group commit; every method is
// thread-safe. The log mutex serialises appends, flushes and truncation; the
// fsync of sync() runs outside it.
class TxnWal {
 public:
  static constexpr size_t kWriterBufferSize = 256 * 1024;

  // Opens `path` (creating the file; its directory must exist: the open of
  // the database made it when it took the directory's lock), recovers the
  // counters and cuts any unreadable tail (see the file comment). A file
  // with another name besides `path` (a hard link, planted or left by a copy
  // made with links) would have every write land in a file that is not the
  // database's alone: its bytes first move to a file of their own (copied
  // beside it, fsynced, renamed over `path`, the directory fsynced; the
  // other names keep the old file, never written again). A private log
  // does so at once; a shared one only while its seat is the file's only
  // user (SharedLogGate::run_alone), and is otherwise refused
  // (InvalidArgument), as no process can move the file that the others have
  // open. A shared log with a seat repairs what a writer that died inside
  // the gate left (SharedLogGate::repair_with) through its own descriptor.
  // `opener` makes the file that writes go through; empty means the POSIX
  // file.
  static lirndb_core::Result<std::shared_ptr<TxnWal>> open(const std::filesystem::path& path,
                                                           const WalFileOpener& opener = {});
  static lirndb_core::Result<std::shared_ptr<TxnWal>> open(const std::filesystem::path& path,
                                                           const TxnWalOptions& options);
  ~TxnWal();
  TxnWal(const TxnWal&) = delete;
  TxnWal& operator=(const TxnWal&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The length of the file the log writes, from its descriptor (records
  // still in the writer are not in it).
  lirndb_core::Result<uint64_t> file_size() ABSL_LOCKS_EXCLUDED(mu_);
  // The file the log writes, to read: a duplicate of its descriptor, so a
  // name changed since cannot put another file under the reader.
  lirndb_core::Result<lirndb_core::Fd> duplicate_file() ABSL_LOCKS_EXCLUDED(mu_);
  // A reader of that file from its start.
  lirndb_core::Result<std::unique_ptr<WalReader>> read_file() ABSL_LOCKS_EXCLUDED(mu_);

  // Transaction ids are (pid << 32) + counter. fetch_next_txn_id hands one
  // out (fetch-and-add); next_txn_id reads the next without taking it.
  uint64_t fetch_next_txn_id() { return next_txn_id_->fetch_add(1, std::memory_order_relaxed); }
  uint64_t next_txn_id() const { return next_txn_id_->load(std::memory_order_relaxed); }
  // Records in the log since open (the file's at open plus those accepted,
  // and on a shared log those of other processes read since).
  uint64_t entry_count() const { return entry_count_.load(std::memory_order_relaxed); }
  // Counts `n` records of other processes read from a shared log.
  void count_others_records(uint64_t n) { entry_count_.fetch_add(n, std::memory_order_relaxed); }
  // Bytes accepted since the last sync or truncate.
  uint64_t bytes_since_sync() const { return bytes_since_sync_.load(std::memory_order_relaxed); }

  // Encodes `entry` and hands it to the buffered writer; returns its sequence
  // number (the entry count before it). Neither flushes nor syncs; the record
  // reaches the file when the buffer fills, or at the next flush or sync.
  // Failure: Io, or InvalidArgument for a record too large or of a type the
  // reader rejects; counters unchanged.
  lirndb_core::Result<uint64_t> append(const TxnWalEntry& entry);
  lirndb_core::Result<uint64_t> append_no_flush(const TxnWalEntry& entry);

  // Hands a transaction's records to the writer in one piece and counts
  // them; returns the sequence number of the first. An empty buffer is a
  // no-op that returns the current entry count.
  lirndb_core::Result<uint64_t> append_buffer(const TxnWalBuffer& buffer);

  // Writes the writer's buffer to the file (no fsync). On failure the file
  // is cut back to its last complete record and the records stay in the
  // writer for the next attempt.
  lirndb_core::Status flush();

  // Flushes, then fsyncs outside the log mutex. Concurrent callers share
  // fsyncs: a call returns once an fsync that began after its flush has
  // succeeded. Resets bytes since sync.
  lirndb_core::Status sync();

  // Cuts the log to length 0 (records in the writer are dropped with it) and
  // fsyncs it; entry count and bytes since sync become 0, the next append
  // gets sequence number 0. The next transaction id is kept. A shared log is
  // never cut: InvalidArgument.
  lirndb_core::Status truncate();

  // Rewrites the log as what a replay of it gives now, so that it shrinks by
  // every overwritten and deleted value: the writes of all committed
  // transactions merged into one committed transaction (the last value of
  // each key, in key order; deleted keys left out), then the records of the
  // transactions of this open still open in the file, unchanged and in order
  // (a commit in flight finds its data records there). A transaction that
  // was open when the log was opened is dead (this log is the file's only
  // writer) and is left out. The new log goes to
  // kCompactingSuffix beside the file, is fsynced, renamed over the log and
  // the directory fsynced, all under the log mutex and with no fsync in
  // flight, so a crash at any point leaves either the old or the new log.
  // Entry count and sequence numbers continue from the new file's records;
  // every record accepted before the call is durable when it returns.
  // Failures before the rename leave the old log in use and intact; a failed
  // fsync of the directory stops the log. A shared log is never rewritten:
  // InvalidArgument.
  lirndb_core::Status compact();
  static constexpr char kCompactingSuffix[] = ".compacting";

  // Replays the file as it is now (records still in the writer are not in
  // it). Io when the file cannot be opened.
  lirndb_core::Result<WalReplay> replay_for_recovery() const;

  // The log as a file to copy: `fd` reads the file the log writes to, and
  // its first `length` bytes are complete records, fsynced, holding every
  // record accepted before the call (for a shared log, every record in the
  // file when its gate admitted us). Appends only extend that file, and a
  // compaction or restore puts a new file under the name, so those bytes
  // stay as they are. A shared log without a gate has no record boundary
  // to stop at: InvalidArgument. A failed sync stops the log, as sync() does.
  struct SyncedLog {
    lirndb_core::Fd fd;
    uint64_t length = 0;
  };
  lirndb_core::Result<SyncedLog> open_synced();

  // Puts the records of the log file open at `fd` (from its start up to the
  // first record that does not decode) in place of the log, followed by the
  // records of the transactions still open in the current file, exactly as
  // compact() writes its new log (beside the file, fsynced, renamed, the
  // directory fsynced, under the log mutex), so what is appended afterwards
  // follows the restored records. Transaction ids handed out afterwards lie
  // above every id of this process in them. Failures as for compact(); a
  // shared log is never replaced: InvalidArgument.
  lirndb_core::Status restore_from(int fd);

  // True once a failure stopped the log: an fsync failed, or a failed write
  // could not be rolled back (or hit a shared file). Every later call fails
  // until reopen.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // The side file that received a damaged tail at open; empty if none.
  const std::filesystem::path& saved_tail_path() const { return saved_tail_path_; }

 private:
  TxnWal(std::filesystem::path path, std::unique_ptr<WalFile> file, const TxnWalOptions& options);

  lirndb_core::Status recover_state();
  // The repair a shared log hands its gate: cuts the unreadable tail a
  // writer that died inside the gate left, appends an abort record for each
  // of its transactions still open in the file (those whose id carries
  // `dead_pid`: ids are (pid << 32) + counter) and fsyncs. Runs inside the
  // gate with no holder of this process inside: nothing else appends, and a
  // shared log's file_ is never replaced, so it needs no lock of the log.
  lirndb_core::Status end_dead_writer(uint32_t dead_pid) const;
  lirndb_core::Result<uint64_t> append_encoded(const char* data, size_t n, uint64_t records);
  lirndb_core::Status write_locked(const char* data, size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // `wait` bounds the wait for the gate; *refused is set when the gate did
  // not admit us (nothing was written, the records stay buffered).
  lirndb_core::Status flush_locked(std::chrono::microseconds wait = kSharedWriteTimeout,
                                   bool* refused = nullptr) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  lirndb_core::Status write_file_locked(const char* data, size_t n,
                                        std::chrono::microseconds wait = kSharedWriteTimeout,
                                        bool* refused = nullptr) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  lirndb_core::Status write_gated_locked(const char* data, size_t n, std::chrono::microseconds wait,
                                         bool* refused) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void stop(const lirndb_core::LirnDBError& cause) ABSL_LOCKS_EXCLUDED(failure_mu_);
  lirndb_core::LirnDBError stopped_error() const ABSL_LOCKS_EXCLUDED(failure_mu_);

  const std::filesystem::path path_;
  std::filesystem::path saved_tail_path_;
  // Replaced only by compact() and restore_from(), under mu_ while it holds the fsync turn
  // (never for a shared log); append/truncate under mu_ (for a shared log inside the gate),
  // sync outside it while holding the fsync turn.
  std::unique_ptr<WalFile> file_;
  const WalFileOpener opener_;  // empty: the POSIX file
  const bool shared_;
  const GateSeat seat_;  // set only for a shared file

  const std::shared_ptr<std::atomic<uint64_t>> next_txn_id_;

  std::atomic<uint64_t> entry_count_{0};
  std::atomic<uint64_t> bytes_since_sync_{0};
  std::atomic<bool> stopped_{false};

  lirndb_core::Mutex mu_;                 // the log mutex
  std::string buf_ ABSL_GUARDED_BY(mu_);  // complete records not yet in the file
  // File length, complete records only. With a gate: as of our last write.
  uint64_t file_end_ ABSL_GUARDED_BY(mu_) = 0;
  // Where the records of this open begin: a transaction that began before
  // it, in a private log, belonged to a writer that is gone. 0 once the
  // file was rewritten or cut (everything in it is then this open's).
  uint64_t open_end_ ABSL_GUARDED_BY(mu_) = 0;
  // Bytes written to the file since open; never decreases (not reset by
  // truncate), so it orders flushes against fsyncs.
  std::atomic<uint64_t> written_total_{0};

  // Waits for the fsync turn (no fsync in flight) and takes it.
  void take_sync_turn() ABSL_LOCKS_EXCLUDED(sync_mu_);
  // Gives the turn back; when `durable` is set, everything written so far
  // counts as fsynced.
  void give_sync_turn(bool durable) ABSL_LOCKS_EXCLUDED(sync_mu_);
  // The fsync turn for a scope: given back however the scope ends (a
  // rewrite that runs out of memory leaves the old log in place, and the
  // next sync must not wait for ever behind it), counting everything
  // written as fsynced only when `durable` was set.
  struct SyncTurn {
    explicit SyncTurn(TxnWal& w) : wal(w) { wal.take_sync_turn(); }
    ~SyncTurn() { wal.give_sync_turn(durable); }
    SyncTurn(const SyncTurn&) = delete;
    SyncTurn& operator=(const SyncTurn&) = delete;
    TxnWal& wal;
    bool durable = false;
  };
  // Writes the new log of compact() (source null: the merged committed
  // state) or of restore_from() (the records of `source`), then the open
  // transactions of the current file, and puts it in place.
  lirndb_core::Status rewrite_locked(WalReader* source) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Raises the next transaction id to `next` when it is below it (only
  // raises: other logs of this process may share the counter).
  void raise_next_txn_id(uint64_t next);

  lirndb_core::Mutex sync_mu_;
  std::condition_variable sync_cv_;  // an fsync ended
  // The fsync turn: one fsync (or compaction) at a time.
  bool sync_in_flight_ ABSL_GUARDED_BY(sync_mu_) = false;
  uint64_t durable_total_ ABSL_GUARDED_BY(sync_mu_) = 0;  // written_total_ covered by fsyncs so far

  mutable lirndb_core::Mutex failure_mu_;  // leaf lock
  std::string failure_text_ ABSL_GUARDED_BY(failure_mu_);
};

}  // namespace lirndb_storage

// The transaction write-ahead log: wal.log, the only persistent form of the
// data. Every open replays it into the memtables.
//
// Record layout (all integers little-endian, offsets from the record start,
// K = key length, V = value length):
//
//   0   u32  length = K + V + 29 (the record's size minus these 4 bytes)
//   4   u8   record type (lirndb_core::WalRecordType)
//   5   u64  transaction id
//   13  u64  timestamp, microseconds since the Unix epoch
//   21  u32  K
//   25  u32  V
//   29  K    key bytes
//   29+K V   value bytes
//   29+K+V u32 CRC-32 (zlib) of bytes [4, 29+K+V)
//
// The file is a plain concatenation of records. A delete is a record of type
// Delete (2) carrying the key and an empty value.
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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirndb-core/result.h"
#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/wal_file.h"

namespace lirndb_storage {

// Microseconds since the Unix epoch from a per-thread cache: the wall clock
// is read at most once a millisecond per thread; between reads the stamp
// advances with the monotonic clock. A wall clock before the epoch reads 0.
uint64_t cached_timestamp_us();

// Bytes of a record before the key: length, type, txn id, timestamp, K, V.
inline constexpr size_t kWalHeaderSize = 29;
inline constexpr size_t kWalChecksumSize = 4;
// Size of a record with empty key and value.
inline constexpr size_t kWalRecordOverhead = kWalHeaderSize + kWalChecksumSize;
// The smallest valid length field (K = V = 0).
inline constexpr uint32_t kWalMinLength = 29;

// Sequential reader of encoded records, over a file or over memory. The size
// is fixed when the reader is made, so remaining() bounds every length read
// from the data.
class WalReader {
 public:
  static constexpr size_t kDefaultBufferSize = 8192;

  // Reads `data`, which must outlive the reader.
  explicit WalReader(std::string_view data);
  // Opens `path` read-only; reads at most the bytes it had when opened.
  static lirndb_core::Result<std::unique_ptr<WalReader>> open_file(
      const std::filesystem::path& path, size_t buffer_size = kDefaultBufferSize);
  ~WalReader();
  WalReader(const WalReader&) = delete;
  WalReader& operator=(const WalReader&) = delete;

  // Reads exactly `n` bytes; LirnDBError::Io "unexpected end of file" when
  // fewer remain, or the read error. After a failure the position is
  // unspecified; the reader is only good for read_at().
  lirndb_core::Status read_exact(char* dst, size_t n);

  // Moves the position to `offset` (at most size()); reading resumes there.
  void seek(uint64_t offset);

  // Reads up to `n` bytes at absolute `offset` without moving the position.
  // Returns the number of bytes read (short only at the end).
  lirndb_core::Result<size_t> read_at(uint64_t offset, char* dst, size_t n);

  // The next `n` unconsumed bytes when they are already buffered, else
  // nullptr. Valid until the next read.
  const char* peek(size_t n) const {
    return static_cast<size_t>(end_ - pos_) >= n ? pos_ : nullptr;
  }

  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }
  uint64_t remaining() const { return size_ - offset_; }

 private:
  WalReader(int fd, uint64_t size, size_t buffer_size);

  const int fd_ = -1;                // -1: memory reader
  const char* const mem_ = nullptr;  // memory reader's data
  const uint64_t size_;              // total bytes readable
  uint64_t offset_ = 0;              // bytes consumed by read_exact
  uint64_t file_pos_ = 0;            // bytes fetched from the fd so far
  std::unique_ptr<char[]> buf_;
  size_t buf_cap_ = 0;
  const char* pos_ = nullptr;  // unconsumed window [pos_, end_)
  const char* end_ = nullptr;
};

// One decoded record.
struct TxnWalEntry {
  std::string key;
  std::string value;
  uint64_t txn_id = 0;
  uint64_t timestamp = 0;  // µs since the Unix epoch
  uint8_t record_type = 0;

  // A record with empty key and value (begin, commit, abort, checkpoint),
  // stamped with cached_timestamp_us().
  static TxnWalEntry marker(lirndb_core::WalRecordType type, uint64_t txn_id);

  // CRC-32 over type, txn id, timestamp, K, V, key and value, in record order.
  uint32_t checksum() const;

  // The encoded record. InvalidArgument when K + V + 29 exceeds u32 or the
  // type is not one the reader accepts.
  lirndb_core::Result<std::string> to_bytes() const;
  // Appends the encoded record to `dst`; `dst` is unchanged on failure.
  lirndb_core::Status append_to(std::string* dst) const;

  // Decodes the next record. Failures:
  //   Corruption "WAL entry too short"            length field below 29
  //   Corruption "Invalid record type: {}"        type byte not accepted
  //   Corruption "WAL entry length mismatch: ..." length != K + V + 29
  //   Corruption "WAL checksum mismatch for txn_id {}: expected {}, got {}"
  //   Io                                           end of data or read error
  // A record that runs past the end of the data fails with Io before any of
  // its key or value is allocated.
  static lirndb_core::Result<TxnWalEntry> from_reader(WalReader& reader);
  // As from_reader, decoding into `out` (reusing its storage).
  static lirndb_core::Status decode(WalReader& reader, TxnWalEntry* out);
};

// Appends one encoded record to `dst`. InvalidArgument (dst unchanged) when
// K + V + 29 does not fit the u32 length field, or when `type` is a byte the
// reader does not accept (such a record would hide every record after it).
lirndb_core::Status encode_wal_record(std::string* dst, uint8_t type, uint64_t txn_id,
                                      uint64_t timestamp, std::string_view key,
                                      std::string_view value);

// The pre-encoded log records of one open transaction: Data and Delete
// records back to back, in write order. Owned by one transaction; not
// thread-safe.
class TxnWalBuffer {
 public:
  static constexpr size_t kInitialCapacity = 32 * 1024;

  explicit TxnWalBuffer(uint64_t txn_id);

  // A Data record (key, value) stamped with cached_timestamp_us().
  // InvalidArgument, buffer unchanged, when the record is too large.
  lirndb_core::Status append(std::string_view key, std::string_view value);
  // A Delete record for `key`.
  lirndb_core::Status append_delete(std::string_view key);
  // The transaction's Begin record. The storage puts it first in the buffer
  // when the transaction writes for the first time, so a transaction that
  // never writes leaves nothing in the log.
  void append_begin();

  uint64_t txn_id() const { return txn_id_; }
  uint64_t record_count() const { return record_count_; }
  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
  uint64_t txn_id_;
  uint64_t record_count_ = 0;
};

// One replayed write: a key with its value, or its deletion (no value).
struct WalWrite {
  std::string key;
  std::optional<std::string> value;

  friend bool operator==(const WalWrite&, const WalWrite&) = default;
};

struct WalReplay {
  // Writes of committed transactions, in the order of their commit records,
  // and within a transaction in write order.
  std::vector<WalWrite> writes;
  uint64_t committed = 0;
};

// Replays the records of `reader` from its position: Begin gives its id a new
// empty list, Data/Delete append to the id's list, Commit emits the id's list
// (counted only when it exists), Abort drops it, other types are skipped. The
// first record that fails to decode ends the scan; it is not an error.
WalReplay replay_records(WalReader& reader);

// As replay_records, handing over each committed transaction's writes as its
// commit record is read instead of collecting them all: only transactions
// still open are held in memory. Returns the number committed.
uint64_t replay_committed(WalReader& reader,
                          const std::function<void(std::vector<WalWrite>& writes)>& on_commit);

// What the bytes after the last readable record are.
enum class WalTail {
  kNone,     // no bytes after the last readable record
  kTorn,     // one record cut short (a crash mid-write): safe to cut
  kDamaged,  // anything else: save before cutting
};

// Classifies a tail of `tail_size` bytes whose first bytes are `head` (at
// least min(tail_size, kWalHeaderSize) of them).
WalTail classify_wal_tail(std::string_view head, uint64_t tail_size);

// Admits this process to write a log file that other processes write too.
// Every write to the file happens between a successful enter() and its
// leave(), and at most one process is inside at a time, so whenever no one
// is inside the file ends at a record boundary (unless a writer died inside;
// see cut_unreadable_log_tail).
struct SharedWriteGate {
  // Waits up to `timeout` (0: one attempt). On failure nothing is held.
  std::function<lirndb_core::Status(std::chrono::microseconds timeout)> enter;
  std::function<void()> leave;
  // Where transaction ids come from when several logs of this process share
  // the file: each open raises it past the ids already in the file, so they
  // never hand out the same id. Empty: the log's own counter.
  std::shared_ptr<std::atomic<uint64_t>> txn_ids;

  explicit operator bool() const { return enter && leave; }
};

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
  SharedWriteGate gate;
};

// Cuts bytes after the last readable record of the log at `path` (a damaged
// tail is first copied to a side file, as at open). For a shared log whose
// last writer died while writing; the caller must be the only writer.
lirndb_core::Status cut_unreadable_log_tail(const std::filesystem::path& path);

// The log object. Shared by the storage and group commit; every method is
// thread-safe. The log mutex serialises appends, flushes and truncation; the
// fsync of sync() runs outside it.
class TxnWal {
 public:
  static constexpr size_t kWriterBufferSize = 256 * 1024;

  // Opens `path` (creating it and its directories), recovers the counters and
  // cuts any unreadable tail (see the file comment). `opener` makes the file
  // that writes go through; empty means the POSIX file.
  static lirndb_core::Result<std::shared_ptr<TxnWal>> open(const std::filesystem::path& path,
                                                           const WalFileOpener& opener = {});
  static lirndb_core::Result<std::shared_ptr<TxnWal>> open(const std::filesystem::path& path,
                                                           const TxnWalOptions& options);
  ~TxnWal();
  TxnWal(const TxnWal&) = delete;
  TxnWal& operator=(const TxnWal&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Transaction ids are (pid << 32) + counter. fetch_next_txn_id hands one
  // out (fetch-and-add); next_txn_id reads the next without taking it.
  uint64_t fetch_next_txn_id() { return next_txn_id_->fetch_add(1, std::memory_order_relaxed); }
  uint64_t next_txn_id() const { return next_txn_id_->load(std::memory_order_relaxed); }
  // Records in the log since open (the file's at open plus those accepted).
  uint64_t entry_count() const { return entry_count_.load(std::memory_order_relaxed); }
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
  // transactions still open in the file, unchanged and in order (a commit in
  // flight finds its data records there). The new log goes to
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

  // True once a failure stopped the log: an fsync failed, or a failed write
  // could not be rolled back (or hit a shared file). Every later call fails
  // until reopen.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // The side file that received a damaged tail at open; empty if none.
  const std::filesystem::path& saved_tail_path() const { return saved_tail_path_; }

 private:
  TxnWal(std::filesystem::path path, std::unique_ptr<WalFile> file, const TxnWalOptions& options);

  lirndb_core::Status recover_state();
  lirndb_core::Result<uint64_t> append_encoded(const char* data, size_t n, uint64_t records);
  lirndb_core::Status write_locked(const char* data, size_t n);
  // `wait` bounds the wait for the gate; *refused is set when the gate did
  // not admit us (nothing was written, the records stay buffered).
  lirndb_core::Status flush_locked(std::chrono::microseconds wait = kSharedWriteTimeout,
                                   bool* refused = nullptr);
  lirndb_core::Status write_file_locked(const char* data, size_t n,
                                        std::chrono::microseconds wait = kSharedWriteTimeout,
                                        bool* refused = nullptr);
  lirndb_core::Status write_gated_locked(const char* data, size_t n, std::chrono::microseconds wait,
                                         bool* refused);
  void stop(const lirndb_core::LirnDBError& cause);
  lirndb_core::LirnDBError stopped_error() const;

  const std::filesystem::path path_;
  std::filesystem::path saved_tail_path_;
  // Replaced only by compact(), under mu_ while it holds the fsync turn;
  // append/truncate under mu_, sync outside it while holding the fsync turn.
  std::unique_ptr<WalFile> file_;
  const WalFileOpener opener_;  // empty: the POSIX file
  const bool shared_;
  const SharedWriteGate gate_;  // set only for a shared file

  const std::shared_ptr<std::atomic<uint64_t>> next_txn_id_;
  std::atomic<uint64_t> entry_count_{0};
  std::atomic<uint64_t> bytes_since_sync_{0};
  std::atomic<bool> stopped_{false};

  std::mutex mu_;    // the log mutex
  std::string buf_;  // complete records not yet in the file
  // File length, complete records only. With a gate: as of our last write.
  uint64_t file_end_ = 0;
  // Bytes written to the file since open; never decreases (not reset by
  // truncate), so it orders flushes against fsyncs.
  std::atomic<uint64_t> written_total_{0};

  // Waits for the fsync turn (no fsync in flight) and takes it.
  void take_sync_turn();
  // Gives the turn back; when `durable` is set, everything written so far
  // counts as fsynced.
  void give_sync_turn(bool durable);
  lirndb_core::Status compact_locked();

  std::mutex sync_mu_;               // guards the two fields below
  std::condition_variable sync_cv_;  // an fsync ended
  bool sync_in_flight_ = false;      // the fsync turn: one fsync (or compaction) at a time
  uint64_t durable_total_ = 0;       // written_total_ covered by fsyncs so far

  mutable std::mutex failure_mu_;  // leaf lock
  std::string failure_text_;
};

}  // namespace lirndb_storage

// Version chains: the versions of one key in a multi-version memtable.
//
// A Version is one heap block: its timestamps, then its value bytes, so a
// read that finds the version has its value in the same block.
//
// Invariants of a BinarySearchChain:
// - newest_ is the committed version with the largest commit_ts; *older_
//   holds the other committed versions in ascending commit_ts order (oldest
//   first), so that a commit newer than every version appends. Of versions
//   with equal timestamps the newest-installed sorts nearest newest_. older_
//   exists only while there are older versions.
// - A committed version never changes once published, and neither does a
//   published slot of an older-versions array. Changes publish with release
//   stores; what they unlink goes to the caller's RetireList. So readers
//   find committed versions without the owner's lock (inside a ReadSection).
// - pending_ is the one pending version, commit_ts 0, owned by the
//   transaction in its txn_id; only the owner's lock reads or changes it.
//   pending_txn_ mirrors its txn_id (kNoPending when there is none).
// - A version without a value is a tombstone.
// Writers are not synchronised here; the chain's owner (a memtable shard)
// serialises them with its lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "lirndb-core/read_epoch.h"

namespace lirndb_core {

class Version {
 public:
  // A pending version (commit_ts 0) of txn_id; no value makes a tombstone.
  struct Deleter {
    void operator()(Version* v) const;
  };
  using Ptr = std::unique_ptr<Version, Deleter>;
  static Ptr make(std::optional<std::string_view> value, uint64_t txn_id);

  bool has_value() const { return size_ != kTombstone; }
  // The value's bytes; only for a version that has one.
  std::string_view value() const { return {reinterpret_cast<const char*>(this + 1), size_}; }

  uint64_t txn_id = 0;
  uint64_t commit_ts = 0;  // 0 while uncommitted

 private:
  static constexpr uint64_t kTombstone = ~uint64_t{0};
  Version(uint64_t txn, uint64_t size) : txn_id(txn), size_(size) {}
  uint64_t size_;  // bytes after the header, or kTombstone
};

class BinarySearchChain {
 public:
  enum class WriteOutcome { kCreated, kReplaced, kConflict };

  BinarySearchChain() = default;
  BinarySearchChain(const BinarySearchChain&) = delete;
  BinarySearchChain& operator=(const BinarySearchChain&) = delete;
  ~BinarySearchChain();

  // ---- Readers without the owner's lock, inside a ReadSection (what they
  // find stays valid until the section ends).

  // The newest committed version with commit_ts < snapshot, or nullptr; it
  // may be a tombstone. A version being installed concurrently may or may
  // not be seen.
  const Version* visible_committed(uint64_t snapshot) const;
  // The newest committed version, or nullptr.
  const Version* newest() const { return newest_.load(std::memory_order_acquire); }
  // False when txn certainly holds no pending version here; true when it
  // may (the caller then reads under the owner's lock).
  bool may_hold_pending(uint64_t txn) const {
    return pending_txn_.load(std::memory_order_acquire) == txn;
  }

  // ---- Under the owner's lock.

  // The version visible at snapshot `snapshot` to transaction `own`: own's
  // pending version if it has one, else the newest committed version with
  // commit_ts < snapshot. nullptr when there is none; the version may be a
  // tombstone.
  const Version* visible(uint64_t snapshot, std::optional<uint64_t> own) const;

  // Value visible as above; nothing for no version or a tombstone. The view
  // is valid while the chain is unchanged.
  std::optional<std::string_view> visible_value(uint64_t snapshot,
                                                std::optional<uint64_t> own) const {
    const Version* v = visible(snapshot, own);
    if (v == nullptr || !v->has_value()) return std::nullopt;
    return v->value();
  }

  // Sets or replaces txn's pending version; refuses (chain unchanged) when
  // another transaction holds the pending version.
  WriteOutcome write_pending(std::optional<std::string_view> value, uint64_t txn);

  // Installs txn's pending version at commit_ts. False (nothing changes) when
  // the pending version is absent, another transaction's, or not pending.
  // What the installation unlinks goes to `retired`.
  static bool commit(BinarySearchChain& chain, uint64_t txn, uint64_t commit_ts,
                     RetireList& retired);

  // Adds a committed version of txn at commit_ts (replayed from another
  // process's log records) beside whatever pending version the chain holds.
  // When the newest version already has commit_ts (an earlier write of the
  // same replayed batch), it is replaced: one version per key and batch.
  // What the installation unlinks goes to `retired`.
  void install_committed(std::optional<std::string_view> value, uint64_t txn, uint64_t commit_ts,
                         RetireList& retired);

  // Drops txn's pending version; true when there was one.
  bool abort(uint64_t txn);

  // Keeps the versions with commit_ts >= watermark plus the newest one below
  // it (what a snapshot at the watermark sees); chains with fewer than two
  // versions are left alone. The dropped versions go to `retired`. Returns
  // their number.
  uint64_t prune(uint64_t watermark, RetireList& retired);

  // Number of committed versions with commit_ts >= ts (the newest ones).
  size_t count_at_or_above(uint64_t ts) const;

 private:
  class Older;
  static constexpr uint64_t kNoPending = ~uint64_t{0};

  // Publishes committed `v` after every version with an equal or smaller
  // timestamp.
  void insert_committed(Version* v, RetireList& retired);
  // Older versions (ascending) with the newest one appended: in place while
  // there is room, else into a larger copy that replaces the array.
  void append_older(Version* v, RetireList& retired);
  // Older versions with v inserted by its timestamp, as a new array.
  void insert_older(Version* v, RetireList& retired);

  std::atomic<Version*> newest_{nullptr};  // owned
  std::atomic<Older*> older_{nullptr};     // owned, with the versions in it
  Version::Ptr pending_;
  std::atomic<uint64_t> pending_txn_{kNoPending};  // pending_'s txn_id, for readers
};

using VersionChain = BinarySearchChain;

}  // namespace lirndb_core

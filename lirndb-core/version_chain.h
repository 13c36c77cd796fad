// Version chains: the versions of one key in a multi-version memtable.
//
// A Version is one heap block: its timestamps, then its value bytes, so a
// read that finds the version has its value in the same block.
//
// Invariants of a BinarySearchChain:
// - The committed versions, newest_ then *older_, are ordered by commit_ts
//   descending (newest first); versions with equal timestamps keep the
//   newest-installed first. The newest is held in the chain itself, so a
//   read of it costs no lookup beyond its own block; older_ exists only
//   while there are older versions.
// - pending_ is the one pending version, commit_ts 0, owned by the
//   transaction in its txn_id.
// - A version without a value is a tombstone.
// The chain is not synchronised; its owner (a memtable shard) locks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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
  static bool commit(BinarySearchChain& chain, uint64_t txn, uint64_t commit_ts);

  // Adds a committed version of txn at commit_ts (replayed from another
  // process's log records) beside whatever pending version the chain holds.
  // When the newest version already has commit_ts (an earlier write of the
  // same replayed batch), it is replaced: one version per key and batch.
  void install_committed(std::optional<std::string_view> value, uint64_t txn, uint64_t commit_ts);

  // Drops txn's pending version; true when there was one.
  bool abort(uint64_t txn);

  // Keeps the versions with commit_ts >= watermark plus the newest one below
  // it (what a snapshot at the watermark sees); chains with fewer than two
  // versions are left alone. Returns the number of versions dropped.
  uint64_t prune(uint64_t watermark);

  // Number of committed versions with commit_ts >= ts (they form a prefix).
  size_t count_at_or_above(uint64_t ts) const;

 private:
  // Inserts committed `v` before every version with an equal or smaller
  // timestamp.
  void insert_committed(Version::Ptr v);

  Version::Ptr newest_;
  Version::Ptr pending_;
  std::unique_ptr<std::vector<Version::Ptr>> older_;
};

using VersionChain = BinarySearchChain;

}  // namespace lirndb_core

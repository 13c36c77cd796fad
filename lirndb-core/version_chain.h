// Version chains: the versions of one key in a multi-version memtable.
//
// Invariants of a BinarySearchChain:
// - `versions` holds committed versions only, ordered by commit_ts descending
//   (newest first); versions with equal timestamps keep the newest-installed
//   first.
// - `uncommitted` is the one pending version, commit_ts 0, owned by the
//   transaction in its txn_id.
// - A version without a value is a tombstone.
// The chain is not synchronised; its owner (a memtable shard) locks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirndb_core {

struct VersionRecord {
  std::optional<std::string> value;  // absent: the key was deleted
  uint64_t txn_id = 0;
  uint64_t commit_ts = 0;  // 0 while uncommitted
};

class BinarySearchChain {
 public:
  enum class WriteOutcome { kCreated, kReplaced, kConflict };

  std::vector<VersionRecord> versions;
  std::optional<VersionRecord> uncommitted;

  // The version visible at snapshot `snapshot` to transaction `own`: own's
  // pending version if it has one, else the newest committed version with
  // commit_ts < snapshot. nullptr when there is none; the record may be a
  // tombstone.
  const VersionRecord* visible(uint64_t snapshot, std::optional<uint64_t> own) const;

  // Value visible as above; nullptr for nothing or a tombstone.
  const std::string* visible_value(uint64_t snapshot, std::optional<uint64_t> own) const {
    const VersionRecord* r = visible(snapshot, own);
    return (r != nullptr && r->value.has_value()) ? &*r->value : nullptr;
  }

  // Sets or replaces txn's pending version; refuses (chain unchanged) when
  // another transaction holds the pending version.
  WriteOutcome write_pending(std::optional<std::string_view> value, uint64_t txn);

  // Installs txn's pending version at commit_ts. False (nothing changes) when
  // the pending version is absent, another transaction's, or not pending.
  static bool commit(BinarySearchChain& chain, uint64_t txn, uint64_t commit_ts);

  // Drops txn's pending version; true when there was one.
  bool abort(uint64_t txn);

  // Keeps the versions with commit_ts >= watermark plus the newest one below
  // it (what a snapshot at the watermark sees); chains with fewer than two
  // versions are left alone. Returns the number of versions dropped.
  uint64_t prune(uint64_t watermark);

  // Number of versions with commit_ts >= ts (they form a prefix).
  size_t count_at_or_above(uint64_t ts) const;
};

using VersionChain = BinarySearchChain;

}  // namespace lirndb_core

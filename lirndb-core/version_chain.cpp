#include "lirndb-core/version_chain.h"

#include <algorithm>

namespace lirndb_core {

size_t BinarySearchChain::count_at_or_above(uint64_t ts) const {
  // versions is descending: the ones >= ts form a prefix.
  auto it = std::partition_point(versions.begin(), versions.end(),
                                 [ts](const VersionRecord& v) { return v.commit_ts >= ts; });
  return static_cast<size_t>(it - versions.begin());
}

const VersionRecord* BinarySearchChain::visible(uint64_t snapshot,
                                                std::optional<uint64_t> own) const {
  if (own.has_value() && uncommitted.has_value() && uncommitted->txn_id == *own) {
    return &*uncommitted;
  }
  const size_t i = count_at_or_above(snapshot);
  return i < versions.size() ? &versions[i] : nullptr;
}

BinarySearchChain::WriteOutcome BinarySearchChain::write_pending(
    std::optional<std::string_view> value, uint64_t txn) {
  if (!uncommitted.has_value()) {
    uncommitted.emplace();
    uncommitted->txn_id = txn;
    uncommitted->commit_ts = 0;
    if (value.has_value()) uncommitted->value.emplace(*value);
    return WriteOutcome::kCreated;
  }
  if (uncommitted->txn_id != txn) return WriteOutcome::kConflict;
  if (value.has_value()) {
    uncommitted->value.emplace(*value);
  } else {
    uncommitted->value.reset();
  }
  return WriteOutcome::kReplaced;
}

bool BinarySearchChain::commit(BinarySearchChain& chain, uint64_t txn, uint64_t commit_ts) {
  if (!chain.uncommitted.has_value() || chain.uncommitted->txn_id != txn ||
      chain.uncommitted->commit_ts != 0) {
    return false;
  }
  VersionRecord rec = std::move(*chain.uncommitted);
  chain.uncommitted.reset();
  rec.commit_ts = commit_ts;
  // Insert before every version with an equal or smaller timestamp.
  auto pos =
      std::partition_point(chain.versions.begin(), chain.versions.end(),
                           [commit_ts](const VersionRecord& v) { return v.commit_ts > commit_ts; });
  chain.versions.insert(pos, std::move(rec));
  return true;
}

bool BinarySearchChain::abort(uint64_t txn) {
  if (!uncommitted.has_value() || uncommitted->txn_id != txn) return false;
  uncommitted.reset();
  return true;
}

uint64_t BinarySearchChain::prune(uint64_t watermark) {
  if (versions.size() < 2) return 0;
  const size_t keep = std::min(count_at_or_above(watermark) + 1, versions.size());
  const uint64_t dropped = versions.size() - keep;
  versions.resize(keep);
  return dropped;
}

}  // namespace lirndb_core

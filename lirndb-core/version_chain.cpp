#include "lirndb-core/version_chain.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace lirndb_core {

Version::Ptr Version::make(std::optional<std::string_view> value, uint64_t txn_id) {
  const size_t n = value.has_value() ? value->size() : 0;
  void* block = ::operator new(sizeof(Version) + n);
  Version* v = new (block) Version(txn_id, value.has_value() ? n : kTombstone);
  if (n != 0) std::memcpy(v + 1, value->data(), n);
  return Ptr(v);
}

void Version::Deleter::operator()(Version* v) const {
  v->~Version();
  ::operator delete(v);
}

size_t BinarySearchChain::count_at_or_above(uint64_t ts) const {
  if (!newest_ || newest_->commit_ts < ts) return 0;
  if (!older_) return 1;
  // Descending: the ones >= ts form a prefix.
  auto it = std::partition_point(older_->begin(), older_->end(),
                                 [ts](const Version::Ptr& v) { return v->commit_ts >= ts; });
  return 1 + static_cast<size_t>(it - older_->begin());
}

const Version* BinarySearchChain::visible(uint64_t snapshot, std::optional<uint64_t> own) const {
  if (own.has_value() && pending_ && pending_->txn_id == *own) return pending_.get();
  if (!newest_) return nullptr;
  if (newest_->commit_ts < snapshot) return newest_.get();
  if (!older_) return nullptr;
  auto it = std::partition_point(older_->begin(), older_->end(), [snapshot](const Version::Ptr& v) {
    return v->commit_ts >= snapshot;
  });
  return it != older_->end() ? it->get() : nullptr;
}

BinarySearchChain::WriteOutcome BinarySearchChain::write_pending(
    std::optional<std::string_view> value, uint64_t txn) {
  if (pending_ && pending_->txn_id != txn) return WriteOutcome::kConflict;
  const WriteOutcome outcome = pending_ ? WriteOutcome::kReplaced : WriteOutcome::kCreated;
  pending_ = Version::make(value, txn);
  return outcome;
}

bool BinarySearchChain::commit(BinarySearchChain& chain, uint64_t txn, uint64_t commit_ts) {
  if (!chain.pending_ || chain.pending_->txn_id != txn || chain.pending_->commit_ts != 0) {
    return false;
  }
  Version::Ptr v = std::move(chain.pending_);
  v->commit_ts = commit_ts;
  chain.insert_committed(std::move(v));
  return true;
}

void BinarySearchChain::install_committed(std::optional<std::string_view> value, uint64_t txn,
                                          uint64_t commit_ts) {
  Version::Ptr v = Version::make(value, txn);
  v->commit_ts = commit_ts;
  if (newest_ && newest_->commit_ts == commit_ts) {
    newest_ = std::move(v);
    return;
  }
  insert_committed(std::move(v));
}

void BinarySearchChain::insert_committed(Version::Ptr v) {
  const uint64_t commit_ts = v->commit_ts;
  if (!newest_) {
    newest_ = std::move(v);
    return;
  }
  if (!older_) older_ = std::make_unique<std::vector<Version::Ptr>>();
  std::vector<Version::Ptr>& older = *older_;
  if (newest_->commit_ts <= commit_ts) {
    older.insert(older.begin(), std::move(newest_));
    newest_ = std::move(v);
    return;
  }
  auto pos = std::partition_point(older.begin(), older.end(), [commit_ts](const Version::Ptr& o) {
    return o->commit_ts > commit_ts;
  });
  older.insert(pos, std::move(v));
}

bool BinarySearchChain::abort(uint64_t txn) {
  if (!pending_ || pending_->txn_id != txn) return false;
  pending_.reset();
  return true;
}

uint64_t BinarySearchChain::prune(uint64_t watermark) {
  if (!older_) return 0;  // fewer than two versions
  const size_t total = 1 + older_->size();
  const size_t keep = std::min(count_at_or_above(watermark) + 1, total);
  const uint64_t dropped = total - keep;
  older_->resize(keep - 1);
  if (older_->empty()) older_.reset();
  return dropped;
}

}  // namespace lirndb_core

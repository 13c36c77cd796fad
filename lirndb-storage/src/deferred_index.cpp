/*
 * Collects keys cheaply on insert and pays for ordering when someone reads in order. Both range
 * calls go through compact_if_pending, then take the run's read lock and copy out what binary
 * search delimits. Because compact sorts and dedupes a batch before a linear merge, the run stays
 * strictly ascending, which those searches depend on.
 */
#include "lirndb-storage/src/deferred_index.h"

#include <algorithm>

namespace lirndb_storage {

DeferredSortedIndex::DeferredSortedIndex(uint64_t threshold, size_t buffer_capacity)
    : threshold_(threshold) {
  unsorted_.reserve(buffer_capacity);
}

void DeferredSortedIndex::insert(std::string key) {
  lirndb_core::WriterLock lock(unsorted_mu_);
  unsorted_.push_back(std::move(key));
  // Reaching the threshold only raises a flag; the inserting thread never merges.
  if (unsorted_.size() >= threshold_) needs_compaction_.store(true, std::memory_order_release);
}

size_t DeferredSortedIndex::pending_size() const {
  lirndb_core::ReaderLock lock(unsorted_mu_);
  return unsorted_.size();
}

size_t DeferredSortedIndex::sorted_size() const {
  lirndb_core::ReaderLock lock(sorted_mu_);
  return sorted_.size();
}

void DeferredSortedIndex::compact() {
  lirndb_core::WriterLock run_lock(sorted_mu_);
  std::vector<std::string> batch;
  {
    lirndb_core::WriterLock buf_lock(unsorted_mu_);
    // Another thread may have taken the buffer while this one waited for the run's lock.
    if (unsorted_.empty()) return;
    // The buffer lock covers just this swap, so inserts continue during the sort and merge.
    batch.swap(unsorted_);
  }
  // std::string compares through char_traits<char>, i.e. as unsigned bytes
  // with a proper prefix first.
  std::sort(batch.begin(), batch.end());
  batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
  if (sorted_.empty()) {
    sorted_ = std::move(batch);
  } else {
    std::vector<std::string> merged;
    merged.reserve(sorted_.size() + batch.size());
    auto a = sorted_.begin();
    auto b = batch.begin();
    while (a != sorted_.end() && b != batch.end()) {
      const int c = a->compare(*b);
      // On a tie the run's copy stays and the batch's is skipped: {a, c} with {b, c} gives {a, b,
      // c}.
      if (c == 0) {
        merged.push_back(std::move(*a++));
        ++b;
      } else if (c < 0) {
        merged.push_back(std::move(*a++));
      } else {
        merged.push_back(std::move(*b++));
      }
    }
    // At most one of the two tails is non-empty here.
    std::move(a, sorted_.end(), std::back_inserter(merged));
    std::move(b, batch.end(), std::back_inserter(merged));
    sorted_ = std::move(merged);
  }
  needs_compaction_.store(false, std::memory_order_release);
}

void DeferredSortedIndex::compact_if_pending() {
  // The size test catches buffers still below the threshold.
  if (needs_compaction() || pending_size() != 0) compact();
}

std::vector<std::string>::const_iterator DeferredSortedIndex::lower_bound_locked(
    std::string_view start) const {
  return std::lower_bound(sorted_.begin(), sorted_.end(), start,
                          [](const std::string& k, std::string_view s) { return k < s; });
}

std::vector<std::string> DeferredSortedIndex::range_from(std::string_view start) {
  compact_if_pending();
  lirndb_core::ReaderLock lock(sorted_mu_);
  return std::vector<std::string>(lower_bound_locked(start), sorted_.cend());
}

std::vector<std::string> DeferredSortedIndex::range(std::string_view start, std::string_view end) {
  // Without this check, lo could lie past hi, an invalid iterator range.
  if (end <= start) return {};
  compact_if_pending();
  lirndb_core::ReaderLock lock(sorted_mu_);
  auto lo = lower_bound_locked(start);
  auto hi = lower_bound_locked(end);
  return std::vector<std::string>(lo, hi);
}

}  // namespace lirndb_storage

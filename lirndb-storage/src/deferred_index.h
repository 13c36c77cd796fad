// DeferredSortedIndex: the ordered key index of the plain memtable.
//
// Inserts only append to an unsorted buffer; the next ordered read that finds
// the buffer non-empty sorts it and merges it into the sorted, duplicate-free
// run. Keys are never removed.
//
// Order: unsigned bytes, a proper prefix before its extensions.
//
// Concurrency: any number of threads. A compaction holds the run's write lock
// from the moment it moves the buffer out until the merge is done, so a read
// that starts after an insert returned always sees that key, also while
// another thread compacts. Lock order: `sorted_mu_` before `unsorted_mu_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lirndb-core/mutex.h"

namespace lirndb_storage {

class DeferredSortedIndex {
 public:
  static constexpr uint64_t kDefaultThreshold = 10000;
  static constexpr size_t kDefaultBufferCapacity = 1000;

  explicit DeferredSortedIndex(uint64_t threshold = kDefaultThreshold,
                               size_t buffer_capacity = kDefaultBufferCapacity);
  DeferredSortedIndex(const DeferredSortedIndex&) = delete;
  DeferredSortedIndex& operator=(const DeferredSortedIndex&) = delete;

  void insert(std::string key);

  // Folds the buffer into the sorted run.
  void compact();

  // Copies of all keys >= start, ascending.
  std::vector<std::string> range_from(std::string_view start);
  // Copies of all keys >= start and < end, ascending; empty when end <= start.
  std::vector<std::string> range(std::string_view start, std::string_view end);

  // Calls fn(std::string_view key) for the keys >= start in ascending order,
  // in place under the run's read lock, until fn returns false. fn must not
  // call back into this index.
  template <class F>
  void visit_from(std::string_view start, F&& fn) {
    compact_if_pending();
    lirndb_core::ReaderLock lock(sorted_mu_);
    for (auto it = lower_bound_locked(start); it != sorted_.end(); ++it) {
      if (!fn(std::string_view(*it))) break;
    }
  }

  bool needs_compaction() const { return needs_compaction_.load(std::memory_order_acquire); }
  size_t pending_size() const;
  size_t sorted_size() const;

 private:
  void compact_if_pending();
  std::vector<std::string>::const_iterator lower_bound_locked(std::string_view start) const
      ABSL_SHARED_LOCKS_REQUIRED(sorted_mu_);

  const uint64_t threshold_;
  mutable lirndb_core::SharedMutex sorted_mu_;
  std::vector<std::string> sorted_ ABSL_GUARDED_BY(sorted_mu_);
  mutable lirndb_core::SharedMutex unsorted_mu_ ABSL_ACQUIRED_AFTER(sorted_mu_);
  std::vector<std::string> unsorted_ ABSL_GUARDED_BY(unsorted_mu_);
  std::atomic<bool> needs_compaction_{false};
};

}  // namespace lirndb_storage

// The ordered key index of a memtable that is kept sorted on every write.
//
// Thread-safety: every method is thread-safe (one reader-writer lock).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

namespace lirndb_storage {

// An ordered set of keys under one reader-writer lock; keys are never
// removed. Serves as the optional ordered key index of the memtables.
template <class Key>
class OrderedKeySet {
 public:
  void insert(Key key) {
    std::unique_lock lock(mu_);
    keys_.insert(std::move(key));
  }
  // fn(const Key&) for keys >= start, ascending, until fn returns false;
  // runs under the read lock.
  template <class Q, class F>
  void visit_from(const Q& start, F&& fn) const {
    std::shared_lock lock(mu_);
    for (auto it = keys_.lower_bound(start); it != keys_.end(); ++it) {
      if (!fn(*it)) break;
    }
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return keys_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::set<Key, std::less<>> keys_;
};

}  // namespace lirndb_storage

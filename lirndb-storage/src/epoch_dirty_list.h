// The keys a memtable wrote since its last garbage collection, so that a
// collection prunes only the version chains that can have grown.
//
// Thread-safety: every method is thread-safe (one mutex per slot).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace lirndb_storage {

// Keys written since the last garbage collection, in four epoch slots.
template <class Key>
class EpochDirtyList {
 public:
  static constexpr size_t kSlots = 4;

  void record(Key key) {
    Slot& s = slots_[epoch_.load(std::memory_order_acquire) % kSlots];
    std::lock_guard lock(s.mu);
    s.keys.push_back(std::move(key));
  }
  // Advances the epoch and takes the keys of the slot it left.
  std::vector<Key> take_for_gc() {
    Slot& s = slots_[epoch_.fetch_add(1, std::memory_order_acq_rel) % kSlots];
    std::vector<Key> out;
    std::lock_guard lock(s.mu);
    out.swap(s.keys);
    return out;
  }
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::mutex mu;
    std::vector<Key> keys;
  };
  std::array<Slot, kSlots> slots_;
  std::atomic<uint64_t> epoch_{0};
};

}  // namespace lirndb_storage

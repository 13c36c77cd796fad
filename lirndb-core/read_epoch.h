// Epoch-based reclamation of memory that readers walk without a lock.
//
// Readers walk published structures inside a ReadSection; a writer that
// unlinks memory from them hands it to its RetireList instead of freeing it.
// Memory retired while the process-wide epoch read E is freed once the epoch
// has reached E + 2. The epoch advances from N to N + 1 only when every
// thread then inside a section entered it at N; so at E + 2 every thread
// still inside a section entered it after the epoch passed E + 1, which was
// after the memory was unlinked, and none can hold a pointer to it.
//
// A section writes only its own thread's slot (a cache line that no other
// thread writes) and reads the epoch, which changes once per reclamation
// batch: readers on many cores move no cache line between them. Entering
// costs one full fence, so that a writer that scans the slots sees every
// reader that may have loaded a pointer before the unlink.
//
// Thread-safety: a ReadSection belongs to its thread and nests. A RetireList
// is not synchronised: whatever lock guards the structure it retires from
// guards it. ReadEpoch may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lirndb_core {

namespace detail {

// A full memory barrier: what a section's entry needs between publishing
// its slot and loading any pointer, and a retirement between the unlink and
// reading the epoch. g++ refuses fences under ThreadSanitizer (it does not
// model them); there a read-modify-write of a thread-private atomic stands
// in, the same locked instruction on x86, which orders nothing between
// threads that the sanitizer could take for synchronisation.
inline void full_barrier() {
#if defined(__SANITIZE_THREAD__)
  static thread_local std::atomic<int> barrier{0};
  barrier.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// One thread's view of the epoch. Slots are never freed: a thread that ends
// gives its slot back for the next thread to take.
struct alignas(64) EpochSlot {
  // 0 outside every section; (epoch << 1) | 1 inside one entered at epoch.
  std::atomic<uint64_t> state{0};
  uint64_t depth = 0;  // sections the owning thread is inside; owner only
  std::atomic<bool> taken{false};
  EpochSlot* next = nullptr;  // the registry's link, fixed before publication
};

// Read by every section: a cache line of its own, so that no neighbour's
// writes move it between the readers' cores.
struct alignas(64) EpochCounter {
  std::atomic<uint64_t> value{1};
};
extern EpochCounter g_read_epoch;
// The calling thread's slot, taken on its first section.
inline thread_local EpochSlot* t_epoch_slot = nullptr;
EpochSlot* take_epoch_slot();

}  // namespace detail

class ReadEpoch {
 public:
  // The current epoch; starts at 1 and only grows.
  static uint64_t current() { return detail::g_read_epoch.value.load(std::memory_order_acquire); }
  // Advances the epoch by one when every thread inside a section entered it
  // at the current epoch. Returns the epoch after the attempt. Reads every
  // thread's slot: for batches, not for each retired block.
  static uint64_t try_advance();
};

// Marks the calling thread as possibly holding pointers into structures
// that others unlink from, from construction to destruction. Keep it short:
// while it lasts, nothing retired since it began is freed.
class ReadSection {
 public:
  ReadSection() {
    detail::EpochSlot* s = detail::t_epoch_slot;
    if (s == nullptr) s = detail::take_epoch_slot();
    slot_ = s;
    if (s->depth++ != 0) return;
    s->state.store((ReadEpoch::current() << 1) | 1, std::memory_order_release);
    detail::full_barrier();
  }
  ~ReadSection() {
    if (--slot_->depth == 0) slot_->state.store(0, std::memory_order_release);
  }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

 private:
  detail::EpochSlot* slot_;
};

// Memory unlinked from a structure that readers walk, kept until no reader
// can reach it. Dropping the list frees everything at once: its owner
// guarantees that no reader is left (the structure itself is being dropped).
class RetireList {
 public:
  RetireList() = default;
  RetireList(const RetireList&) = delete;
  RetireList& operator=(const RetireList&) = delete;
  ~RetireList();

  // Takes p, already unlinked (no reader that starts a section from now on
  // can find it); free_fn(p) runs once no reader can hold it.
  void retire(void* p, void (*free_fn)(void*));
  template <class T>
  void retire(T* p) {
    retire(p, [](void* q) { delete static_cast<T*>(q); });
  }
  // Frees what no reader can reach any more, advancing the epoch if it can.
  void reclaim();
  size_t size() const { return items_.size(); }

 private:
  // Blocks retired since the last attempt before another attempt is made.
  static constexpr size_t kBatch = 64;

  struct Item {
    uint64_t epoch;
    void* p;
    void (*free_fn)(void*);
  };
  std::vector<Item> items_;
  size_t next_attempt_ = kBatch;
};

}  // namespace lirndb_core

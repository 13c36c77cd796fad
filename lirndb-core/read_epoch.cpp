#include "lirndb-core/read_epoch.h"

#include <algorithm>

namespace lirndb_core {

namespace detail {

EpochCounter g_read_epoch;

namespace {

// Every slot ever made, newest first; slots are pushed, never removed.
std::atomic<EpochSlot*> g_slots{nullptr};

// Gives the thread's slot back when the thread ends.
struct SlotReturn {
  ~SlotReturn() {
    EpochSlot* s = t_epoch_slot;
    t_epoch_slot = nullptr;
    t_returned = true;
    if (s != nullptr) s->taken.store(false, std::memory_order_release);
  }
  static inline thread_local bool t_returned = false;
};

}  // namespace

EpochSlot* take_epoch_slot() {
  EpochSlot* mine = nullptr;
  for (EpochSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->taken.load(std::memory_order_relaxed) &&
        s->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      mine = s;
      break;
    }
  }
  if (mine == nullptr) {
    mine = new EpochSlot;
    mine->taken.store(true, std::memory_order_relaxed);
    EpochSlot* head = g_slots.load(std::memory_order_relaxed);
    do {
      mine->next = head;
    } while (!g_slots.compare_exchange_weak(head, mine, std::memory_order_release,
                                            std::memory_order_relaxed));
  }
  t_epoch_slot = mine;
  // A section entered while the thread's own thread-locals are being
  // destroyed keeps its slot: it is idle whenever that thread is outside a
  // section, so it holds nothing back.
  if (!SlotReturn::t_returned) {
    static thread_local SlotReturn give_back;
    (void)give_back;
  }
  return mine;
}

}  // namespace detail

uint64_t ReadEpoch::try_advance() {
  uint64_t e = detail::g_read_epoch.value.load(std::memory_order_acquire);
  // Pairs with the fence of every section's entry: a reader that loaded a
  // pointer before its unlink has its slot visible here.
  detail::full_barrier();
  for (detail::EpochSlot* s = detail::g_slots.load(std::memory_order_acquire); s != nullptr;
       s = s->next) {
    const uint64_t st = s->state.load(std::memory_order_acquire);
    if ((st & 1) != 0 && (st >> 1) != e) return e;
  }
  if (detail::g_read_epoch.value.compare_exchange_strong(e, e + 1, std::memory_order_acq_rel,
                                                         std::memory_order_acquire)) {
    return e + 1;
  }
  return e;  // another thread advanced it
}

RetireList::~RetireList() {
  for (const Item& it : items_) it.free_fn(it.p);
}

void RetireList::retire(void* p, void (*free_fn)(void*)) {
  // The unlink (a store) must be visible before the epoch is read, or a
  // reader entering at a later epoch could still load the old pointer.
  detail::full_barrier();
  items_.push_back(Item{ReadEpoch::current(), p, free_fn});
  if (items_.size() >= next_attempt_) reclaim();
}

void RetireList::reclaim() {
  if (items_.empty()) return;
  // Blocks retired at the current epoch need two steps; the second succeeds
  // at once when no reader is inside a section.
  ReadEpoch::try_advance();
  const uint64_t e = ReadEpoch::try_advance();
  auto kept = std::remove_if(items_.begin(), items_.end(), [e](const Item& it) {
    if (e - it.epoch < 2) return false;
    it.free_fn(it.p);
    return true;
  });
  items_.erase(kept, items_.end());
  next_attempt_ = items_.size() + kBatch;
}

}  // namespace lirndb_core

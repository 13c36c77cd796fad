// NeighborList: the neighbour list of one node on one layer, a view over
// 4 + capacity words of 32-bit atomics laid out as
// [seq, count, parent, pinned, ids...].
//
// Protected edges keep every node reachable: `parent` names the one node
// whose list on this layer must keep an edge to this node (set once, while
// that node's list holds the edge), and `pinned` names one entry of this
// list that must stay (the previous entry point). Edge upkeep never removes
// a protected edge.
//
// Concurrency (a sequence lock):
//  - seq is even while the list is stable and odd while a writer changes it;
//    it doubles as the writers' lock (taken by moving it from even to odd).
//  - Readers never block writers and take no lock: read() copies the list and
//    retries when seq moved meanwhile, so a reader sees the list either before
//    or after a change, never a mix.
//  - A writer holds the list for the duration of one change and takes no
//    other list while holding it, so no cycle of waits can form.
//  - Writers store ids and count with release and readers load them with
//    acquire (plain moves on x86), so a reader that sees any store of a
//    change also sees seq moved and retries; no standalone fence is needed.
//  - Every change that alters the list adds 2 to seq; version() = seq / 2
//    counts the changes. A write that changes nothing leaves seq as it was.
//
// Invariants kept by the index: count <= capacity; ids are distinct; a list
// never holds the dense number of its own node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "lirndb-index/src/internal_id.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LIRNDB_CPU_RELAX() _mm_pause()
#else
#define LIRNDB_CPU_RELAX() ((void)0)
#endif

namespace lirndb_index {

class NeighborList {
 public:
  static constexpr size_t kHeaderWords = 4;
  static constexpr size_t words_for(size_t capacity) { return kHeaderWords + capacity; }

  NeighborList(std::atomic<uint32_t>* words, uint32_t capacity) : w_(words), cap_(capacity) {}

  uint32_t capacity() const { return cap_; }
  // Current length (a momentary value; read() gives a consistent copy).
  uint32_t size() const {
    const uint32_t n = w_[1].load(std::memory_order_acquire);
    return n > cap_ ? cap_ : n;
  }
  uint64_t version() const { return w_[0].load(std::memory_order_acquire) / 2; }

  // The node whose list keeps a protected edge to this list's node.
  InternalId parent() const { return w_[2].load(std::memory_order_acquire); }
  // Sets the parent when none is set yet (the caller holds the parent's
  // list). True when this call set it.
  bool adopt_parent(InternalId parent) const {
    InternalId none = kNoInternalId;
    return w_[2].compare_exchange_strong(none, parent, std::memory_order_acq_rel);
  }
  // The entry of this list that must stay, kNoInternalId when none.
  InternalId pinned() const { return w_[3].load(std::memory_order_acquire); }
  // A fresh list: empty, no parent, nothing pinned (its memory starts zeroed).
  // Keeps what stage() put in the list's room.
  void init() const {
    w_[2].store(kNoInternalId, std::memory_order_relaxed);
    w_[3].store(kNoInternalId, std::memory_order_relaxed);
  }

  // For a builder that alone touches the list while nothing reads the
  // graph: n (at most capacity()) words of its own kept in the list's room
  // and length word until it writes the list proper, with no change counted.
  // staged() copies them out (room for capacity()); unstage() leaves the
  // list empty and its room zeroed, as it was before.
  void stage(const uint32_t* words, uint32_t n) const {
    for (uint32_t i = 0; i < n; ++i)
      w_[kHeaderWords + i].store(words[i], std::memory_order_relaxed);
    w_[1].store(n, std::memory_order_relaxed);
  }
  uint32_t staged(uint32_t* out) const {
    const uint32_t n = size();
    for (uint32_t i = 0; i < n; ++i) out[i] = w_[kHeaderWords + i].load(std::memory_order_relaxed);
    return n;
  }
  void unstage() const {
    const uint32_t n = size();
    for (uint32_t i = 0; i < n; ++i) w_[kHeaderWords + i].store(0, std::memory_order_relaxed);
    w_[1].store(0, std::memory_order_relaxed);
  }
  // While a graph is built from a saved form: the parent becomes the lowest
  // of the nodes offered so far (none set yet counts as the highest).
  void lower_parent(InternalId parent) const {
    InternalId seen = w_[2].load(std::memory_order_relaxed);
    while (parent < seen && !w_[2].compare_exchange_weak(seen, parent, std::memory_order_relaxed)) {
    }
  }

  // Copies a consistent snapshot into out (room for capacity() ids) and
  // returns its length.
  uint32_t read(InternalId* out) const {
    for (unsigned spins = 0;; ++spins) {
      const uint32_t s1 = w_[0].load(std::memory_order_acquire);
      if ((s1 & 1) == 0) {
        uint32_t n = w_[1].load(std::memory_order_acquire);
        if (n > cap_) n = cap_;
        // Acquire loads keep the re-check of seq after them (free on x86).
        for (uint32_t i = 0; i < n; ++i)
          out[i] = w_[kHeaderWords + i].load(std::memory_order_acquire);
        if (w_[0].load(std::memory_order_relaxed) == s1) return n;
      }
      backoff(spins);
    }
  }

  // contains() for a writer that holds another list and so may not wait on
  // this one: a single look, false when a writer holds this list or changed
  // it meanwhile.
  bool contains_now(InternalId id) const { return look_for(id).value_or(false); }
  bool contains(InternalId id) const {
    for (unsigned spins = 0;; ++spins) {
      if (const std::optional<bool> found = look_for(id)) return *found;
      backoff(spins);
    }
  }

  // Exclusive write access; see the header comment. Writers must not hold
  // another NeighborList while constructing one.
  class Writer {
   public:
    explicit Writer(const NeighborList& list) : w_(list.w_), cap_(list.cap_) {
      for (unsigned spins = 0;; ++spins) {
        uint32_t s = w_[0].load(std::memory_order_relaxed);
        if ((s & 1) == 0 && w_[0].compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
          seq_ = s;
          break;
        }
        backoff(spins);
      }
    }
    ~Writer() { w_[0].store(changed_ ? seq_ + 2 : seq_, std::memory_order_release); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    uint32_t size() const { return w_[1].load(std::memory_order_relaxed); }
    uint32_t capacity() const { return cap_; }
    InternalId at(uint32_t i) const { return w_[kHeaderWords + i].load(std::memory_order_relaxed); }
    bool contains(InternalId id) const {
      const uint32_t n = size();
      for (uint32_t i = 0; i < n; ++i)
        if (at(i) == id) return true;
      return false;
    }
    // Appends when there is room; returns false when full.
    bool append(InternalId id) {
      const uint32_t n = size();
      if (n >= cap_) return false;
      w_[kHeaderWords + n].store(id, std::memory_order_release);
      w_[1].store(n + 1, std::memory_order_release);
      changed_ = true;
      return true;
    }
    void set(uint32_t i, InternalId id) {
      w_[kHeaderWords + i].store(id, std::memory_order_release);
      changed_ = true;
    }
    // Replaces the whole list by the first capacity() ids of [ids, ids + n).
    void assign(const InternalId* ids, size_t n) {
      if (n > cap_) n = cap_;
      for (size_t i = 0; i < n; ++i) w_[kHeaderWords + i].store(ids[i], std::memory_order_release);
      w_[1].store(static_cast<uint32_t>(n), std::memory_order_release);
      changed_ = true;
    }
    // Counts a change even when the ids stayed the same (a whole rewrite).
    void mark_changed() { changed_ = true; }
    void pin(InternalId id) { w_[3].store(id, std::memory_order_release); }
    InternalId pinned() const { return w_[3].load(std::memory_order_relaxed); }

   private:
    std::atomic<uint32_t>* w_;
    uint32_t cap_;
    uint32_t seq_ = 0;
    bool changed_ = false;
  };

 private:
  // One look for id: whether the list holds it, or nullopt when a writer
  // holds the list or changed it during the look.
  std::optional<bool> look_for(InternalId id) const {
    const uint32_t s1 = w_[0].load(std::memory_order_acquire);
    if ((s1 & 1) != 0) return std::nullopt;
    uint32_t n = w_[1].load(std::memory_order_relaxed);
    if (n > cap_) n = cap_;
    bool found = false;
    for (uint32_t i = 0; i < n && !found; ++i)
      found = w_[kHeaderWords + i].load(std::memory_order_acquire) == id;
    if (w_[0].load(std::memory_order_relaxed) != s1) return std::nullopt;
    return found;
  }
  static void backoff(unsigned spins) {
    if (spins < 64) {
      LIRNDB_CPU_RELAX();
    } else {
      std::this_thread::yield();
    }
  }
  std::atomic<uint32_t>* w_;
  uint32_t cap_;
};

}  // namespace lirndb_index

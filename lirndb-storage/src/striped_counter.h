// StripedCounter: a monotonic 64-bit counter that many threads add to at
// high rates without sharing a cache line.
//
// Each thread adds to one of kStripes cache-line-sized cells, picked once per
// thread; load() sums the cells. Thread-safety: fetch_add and load may run
// concurrently from any threads. load() is not an atomic snapshot: additions
// that race with it may or may not be counted, and every addition that
// happened before the call is. A thread always sees its own additions.
// Offers the part of std::atomic<uint64_t> that counters use, so that code
// reading a counter does not change with its representation.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lirndb_storage {

class StripedCounter {
 public:
  static constexpr size_t kStripes = 16;

  StripedCounter() = default;
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  // Adds n. Unlike std::atomic it returns nothing: the previous total would
  // take a sum over the cells.
  void fetch_add(uint64_t n, std::memory_order order = std::memory_order_seq_cst) {
    cells_[stripe()].v.fetch_add(n, order);
  }

  uint64_t load(std::memory_order order = std::memory_order_seq_cst) const {
    uint64_t sum = 0;
    for (const Cell& c : cells_) sum += c.v.load(order);
    return sum;
  }
  operator uint64_t() const { return load(); }  // as std::atomic reads

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };

  // The calling thread's stripe, assigned round robin at its first use.
  static size_t stripe() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }

  std::array<Cell, kStripes> cells_;
};

}  // namespace lirndb_storage

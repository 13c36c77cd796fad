// ChunkedSlab: an array of fixed-size slots whose addresses never change.
//
// The slots live in up to kMaxChunks chunks of geometrically growing size
// (chunk c holds kBase * 2^c slots), so every 32-bit index has a place, a slot
// never moves once its chunk exists, and readers find a slot with one atomic
// pointer load and no lock. Chunks come from anonymous memory maps: they are
// zero-filled and only the pages that are written cost resident memory.
//
// Contracts:
//  - find(i) never blocks. It returns nullptr when i's chunk does not exist.
//  - reserve(i) maps i's chunk if needed, under a leaf mutex that is held for
//    nothing but the mapping.
//  - What a slot holds and how it is published is the owner's business; the
//    slab only hands out zeroed, stable memory.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace lirndb_index {

// Offers the whole 2 MiB pages inside [p, p + bytes) to the kernel for huge
// pages (advice only: memory works the same without them). Memory read at
// random - slots, neighbour rows - otherwise costs a TLB miss and a page walk
// on nearly every read. Pages already touched are left to the kernel.
void advise_huge_pages(void* p, size_t bytes);

class ChunkedSlab {
 public:
  static constexpr unsigned kBaseShift = 10;
  static constexpr uint64_t kBase = uint64_t{1} << kBaseShift;
  static constexpr unsigned kMaxChunks = 23;
  static constexpr uint64_t kMaxSlots = (uint64_t{1} << (kBaseShift + kMaxChunks)) - kBase;

  // slot_bytes must be > 0 and a multiple of 16 (callers round up).
  explicit ChunkedSlab(size_t slot_bytes);
  ~ChunkedSlab();
  ChunkedSlab(const ChunkedSlab&) = delete;
  ChunkedSlab& operator=(const ChunkedSlab&) = delete;

  std::byte* find(uint64_t i) const noexcept {
    if (i >= kMaxSlots) return nullptr;
    const uint64_t j = i + kBase;
    const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(j));
    std::byte* chunk = chunks_[top - kBaseShift].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    return chunk + (j - (uint64_t{1} << top)) * slot_bytes_;
  }

  // The slot's address, mapping its chunk first when needed; nullptr when i
  // is beyond kMaxSlots or the memory cannot be mapped.
  std::byte* reserve(uint64_t i);

  // Chunk c covers the slots [chunk_first(c), chunk_first(c) + chunk_slots(c)),
  // laid out one after the other from chunk(c) (nullptr while unmapped), so
  // a walk in slot order can step through a chunk by address.
  static constexpr uint64_t chunk_first(unsigned c) { return (kBase << c) - kBase; }
  static constexpr uint64_t chunk_slots(unsigned c) { return kBase << c; }
  std::byte* chunk(unsigned c) const noexcept {
    return c < kMaxChunks ? chunks_[c].load(std::memory_order_acquire) : nullptr;
  }

  // Maps the chunks of the slots [first, first + n) and has the kernel
  // fault their pages in now, in bulk, instead of one page at a time when
  // they are first written. Advice only: the memory stays the same, and a
  // kernel without the advice faults the pages later as before.
  void populate(uint64_t first, uint64_t n);

  size_t slot_bytes() const { return slot_bytes_; }
  // Bytes of address space mapped so far (resident memory is at most this).
  size_t mapped_bytes() const { return mapped_bytes_.load(std::memory_order_relaxed); }

 private:
  size_t chunk_bytes(unsigned c) const { return (kBase << c) * slot_bytes_; }

  const size_t slot_bytes_;
  std::atomic<std::byte*> chunks_[kMaxChunks];
  std::atomic<size_t> mapped_bytes_{0};
  std::mutex grow_mu_;
};

}  // namespace lirndb_index

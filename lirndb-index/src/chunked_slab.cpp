#include "lirndb-index/src/chunked_slab.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace lirndb_index {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Anonymous zeroed memory of `bytes`. A chunk of at least a huge page is
// placed on a huge-page boundary and offered to the kernel for huge pages:
// searches touch slots at random, and with 4 KiB pages nearly every slot
// they read costs a TLB miss and a page walk. Only the mapping is aligned:
// the excess of the over-sized reservation is unmapped again, so exactly
// [p, p + bytes) stays mapped.
std::byte* map_chunk(size_t bytes) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (bytes < kHugePage || bytes > std::numeric_limits<size_t>::max() - kHugePage) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
  }
  const size_t reserved = bytes + kHugePage;
  void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = aligned + bytes;
  if (start + reserved > end) munmap(reinterpret_cast<void*>(end), start + reserved - end);
  auto* p = reinterpret_cast<std::byte*>(aligned);
  advise_huge_pages(p, bytes);
  return p;
}

}  // namespace

void advise_huge_pages(void* p, size_t bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  if (bytes > std::numeric_limits<uintptr_t>::max() - begin) return;
  const uintptr_t first = (begin + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  const uintptr_t last = (begin + bytes) & ~uintptr_t{kHugePage - 1};
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

ChunkedSlab::ChunkedSlab(size_t slot_bytes) : slot_bytes_(slot_bytes) {
  for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
}

ChunkedSlab::~ChunkedSlab() {
  for (unsigned c = 0; c < kMaxChunks; ++c) {
    std::byte* p = chunks_[c].load(std::memory_order_relaxed);
    if (p != nullptr) munmap(p, chunk_bytes(c));
  }
}

std::byte* ChunkedSlab::reserve(uint64_t i) {
  if (std::byte* p = find(i)) return p;
  if (i >= kMaxSlots) return nullptr;
  const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(i + kBase));
  const unsigned c = top - kBaseShift;
  {
    std::lock_guard<std::mutex> lock(grow_mu_);
    if (chunks_[c].load(std::memory_order_relaxed) == nullptr) {
      if (slot_bytes_ > std::numeric_limits<size_t>::max() / (kBase << c)) return nullptr;
      const size_t bytes = chunk_bytes(c);
      std::byte* p = map_chunk(bytes);
      if (p == nullptr) return nullptr;
      mapped_bytes_.fetch_add(bytes, std::memory_order_relaxed);
      chunks_[c].store(p, std::memory_order_release);
    }
  }
  return find(i);
}

void ChunkedSlab::populate(uint64_t first, uint64_t n) {
#ifdef MADV_POPULATE_WRITE
  const uint64_t end = std::min(first + n, kMaxSlots);
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  while (first < end) {
    std::byte* p = reserve(first);
    if (p == nullptr) return;
    const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(first + kBase));
    const unsigned c = top - kBaseShift;
    const uint64_t last = std::min(end, chunk_first(c) + chunk_slots(c));
    const auto begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t stop = reinterpret_cast<uintptr_t>(p) + (last - first) * slot_bytes_;
    (void)madvise(reinterpret_cast<void*>(begin), stop - begin, MADV_POPULATE_WRITE);
    first = last;
  }
#else
  (void)first;
  (void)n;
#endif
}

}  // namespace lirndb_index

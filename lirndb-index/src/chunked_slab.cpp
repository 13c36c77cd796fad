#include "lirndb-index/src/chunked_slab.h"

#include <sys/mman.h>

#include <limits>

namespace lirndb_index {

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
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      mapped_bytes_.fetch_add(bytes, std::memory_order_relaxed);
      chunks_[c].store(static_cast<std::byte*>(p), std::memory_order_release);
    }
  }
  return find(i);
}

}  // namespace lirndb_index

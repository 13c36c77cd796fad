// The process's heap entry points, counted and failed on demand (see
// alloc_injector.h). Each forwards to the allocator that would have served
// the call: glibc's own entry points, or AddressSanitizer's, which stand
// before glibc's in a sanitized program and are reached by their
// interceptor names.
#include "support/alloc_injector.h"

#include <cerrno>
#include <cstddef>
#include <new>

#include <atomic>

#if defined(__SANITIZE_THREAD__)
#error "the allocation injector cannot stand before ThreadSanitizer's allocator"
#endif

// glibc's entry points, and AddressSanitizer's where its runtime is loaded
// (weak: null without it). This file itself is built uninstrumented, so
// which one serves is told at run time.
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t align, std::size_t n);
void __libc_free(void* p);
[[gnu::weak]] void* __interceptor_malloc(std::size_t n);
[[gnu::weak]] void* __interceptor_calloc(std::size_t count, std::size_t n);
[[gnu::weak]] void* __interceptor_realloc(void* p, std::size_t n);
[[gnu::weak]] void* __interceptor_memalign(std::size_t align, std::size_t n);
[[gnu::weak]] void __interceptor_free(void* p);
}

#define LIRNDB_REAL(name) (__interceptor_##name != nullptr ? __interceptor_##name : __libc_##name)

namespace lirndb_test::alloc {
namespace {

enum Mode : int { kOff, kCounting, kFailOnce, kFailFrom };

// Constant-initialised, so the allocations made before main (the runtime's,
// the sanitizer's) see the injector off.
std::atomic<int> mode{kOff};
std::atomic<int64_t> seen{0};
std::atomic<int64_t> fail_at{0};
std::atomic<bool> has_fired{false};

// Counts one allocation; true when it is the one (or one of those) to fail.
inline bool should_fail() {
  const int m = mode.load(std::memory_order_relaxed);
  if (m == kOff) return false;
  const int64_t k = seen.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t at = fail_at.load(std::memory_order_relaxed);
  const bool fail = (m == kFailOnce && k == at) || (m == kFailFrom && k >= at);
  if (fail) has_fired.store(true, std::memory_order_relaxed);
  return fail;
}

inline void* fail_null() {
  errno = ENOMEM;
  return nullptr;
}

void* counted_malloc(std::size_t n) {
  return should_fail() ? fail_null() : LIRNDB_REAL(malloc)(n);
}

void* counted_aligned(std::size_t align, std::size_t n) {
  return should_fail() ? fail_null() : LIRNDB_REAL(memalign)(align, n);
}

// operator new's contract over a counted allocator: retry through the new
// handler while one is installed, else std::bad_alloc.
template <class Allocate>
void* new_or_throw(Allocate allocate) {
  for (;;) {
    if (void* p = allocate()) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* new_plain(std::size_t n) {
  return new_or_throw([n] { return counted_malloc(n == 0 ? 1 : n); });
}

void* new_aligned(std::size_t n, std::align_val_t align) {
  return new_or_throw(
      [n, align] { return counted_aligned(static_cast<std::size_t>(align), n == 0 ? 1 : n); });
}

// Out of line, so that g++ does not see, through an inlined delete, a
// pointer of operator new reach free() and warn of a mismatch: here new is
// malloc, so free is its match.
[[gnu::noinline]] void release(void* p) noexcept {
  LIRNDB_REAL(free)(p);
}

}  // namespace

void arm(int64_t n, Failure failure) {
  mode.store(kOff, std::memory_order_relaxed);
  seen.store(0, std::memory_order_relaxed);
  fail_at.store(n < 1 ? 1 : n, std::memory_order_relaxed);
  has_fired.store(false, std::memory_order_relaxed);
  mode.store(failure == Failure::kOnce ? kFailOnce : kFailFrom, std::memory_order_seq_cst);
}

void count_only() {
  mode.store(kOff, std::memory_order_relaxed);
  seen.store(0, std::memory_order_relaxed);
  has_fired.store(false, std::memory_order_relaxed);
  mode.store(kCounting, std::memory_order_seq_cst);
}

int64_t disarm() {
  mode.store(kOff, std::memory_order_seq_cst);
  return seen.load(std::memory_order_relaxed);
}

bool fired() {
  return has_fired.load(std::memory_order_relaxed);
}

}  // namespace lirndb_test::alloc

using lirndb_test::alloc::counted_aligned;
using lirndb_test::alloc::counted_malloc;
using lirndb_test::alloc::new_aligned;
using lirndb_test::alloc::new_plain;
using lirndb_test::alloc::release;
using lirndb_test::alloc::should_fail;

extern "C" {

void* malloc(std::size_t n) noexcept {
  return counted_malloc(n);
}

void* calloc(std::size_t count, std::size_t n) noexcept {
  if (should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return LIRNDB_REAL(calloc)(count, n);
}

void* realloc(void* p, std::size_t n) noexcept {
  // A shrink to nothing frees; it allocates nothing that could fail.
  if (n != 0 && should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return LIRNDB_REAL(realloc)(p, n);
}

void free(void* p) noexcept {
  release(p);
}

void* memalign(std::size_t align, std::size_t n) noexcept {
  return counted_aligned(align, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  return counted_aligned(align, n);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = counted_aligned(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

void* operator new(std::size_t n) {
  return new_plain(n);
}
void* operator new[](std::size_t n) {
  return new_plain(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted_malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t align) {
  return new_aligned(n, align);
}
void* operator new[](std::size_t n, std::align_val_t align) {
  return new_aligned(n, align);
}
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_aligned(static_cast<std::size_t>(align), n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_aligned(static_cast<std::size_t>(align), n == 0 ? 1 : n);
}

void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}

// Failed heap allocations on demand, for tests of what a call leaves behind
// when the heap runs out. Linking alloc_injector.cpp into a test program
// replaces malloc, calloc, realloc, the aligned allocators and every global
// operator new and delete of the whole process (the libraries it loads
// included); disarmed, each forwards to the allocator underneath (glibc's,
// or a sanitizer's) and costs one relaxed atomic load.
//
// Armed, allocations are counted over all threads from the moment of
// arming, and the n-th (1-based) fails: malloc and its kin return NULL with
// errno ENOMEM, operator new throws std::bad_alloc (the nothrow forms return
// nullptr). Frees are never counted and never fail.
//
// Only one program may link it, and such a program must not replace
// operator new itself. It is not built under ThreadSanitizer, whose
// allocator cannot be stood in front of.
#pragma once

#include <cstdint>

namespace lirndb_test::alloc {

enum class Failure : int {
  kOnce,        // the n-th allocation fails, every later one succeeds
  kPersistent,  // the n-th and every later one fail, as near a memory limit
};

// Starts counting; the n-th allocation from now fails as `failure` says.
// n >= 1.
void arm(int64_t n, Failure failure);
// Starts counting without failing anything (to learn a call's count).
void count_only();
// Stops counting and failing; returns how many allocations were made since
// the last arm() or count_only().
int64_t disarm();
// Whether an allocation has failed since the last arm().
bool fired();

// Arms for its lifetime and disarms when it goes.
class Armed {
 public:
  Armed(int64_t n, Failure failure) { arm(n, failure); }
  ~Armed() { (void)disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace lirndb_test::alloc

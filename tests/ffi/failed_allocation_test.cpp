// Calls whose allocations fail part way: the output parameters are written
// only when the call succeeds, so a host that zeroes them and always calls
// the release function frees nothing twice.
//
// This file replaces the global operator new and delete of the test_ffi
// program (malloc and free underneath, as the defaults) so that a test can
// make the n-th allocation of its own thread from now on throw
// std::bad_alloc, as an exhausted heap does. Disarmed, they are the
// defaults; other threads are never failed.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lirndb-storage/src/ffi/search_results.h"
#include "lirndb.h"

namespace {

thread_local long allocations_before_failure = -1;  // -1: none fails

void* allocate(std::size_t n) {
  if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// Out of line so that g++ does not see, through an inlined delete, a pointer
// of operator new reach free() and warn of a mismatch (-Wmismatched-new-delete
// at -O1): here new is malloc, so free is its match.
[[gnu::noinline]] void release(void* p) noexcept {
  std::free(p);
}

// While it lives, the allocation after `n` more on this thread fails, and
// every one after that succeeds again.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) { allocations_before_failure = n; }
  ~FailingAllocation() { allocations_before_failure = -1; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  // Whether the failure has happened.
  static bool failed() { return allocations_before_failure == -1; }
};

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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

namespace lirndb_test {
namespace {

// The hits of a search handed out as the host's SearchResult records, with
// each of their allocations failing in turn: the records are untouched
// every time (a text handed out and freed again would be left behind in
// them), until the hand-over succeeds whole.
TEST(FailedAllocation, SearchResultsAreWrittenOnlyWhole) {
  std::vector<lirndb_storage::ffi::TextHit> hits;
  for (int i = 0; i < 3; ++i) {
    hits.push_back({"document number " + std::to_string(i), 1.0f - 0.25f * static_cast<float>(i),
                    R"({"n":)" + std::to_string(i) + "}"});
  }
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 1000) << "the hand-over never succeeded";
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    // Zeroed as a host that always frees does; reserved_ is never written.
    std::vector<SearchResult> out(hits.size());
    for (SearchResult& r : out) std::memcpy(r.reserved_, "\1\2\3\4", 4);
    const std::vector<SearchResult> given = out;
    int32_t written = -1;
    bool threw = false;
    bool failed;
    {
      FailingAllocation failing(n);
      try {
        written = lirndb_storage::ffi::write_results(hits, out.data());
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failed = FailingAllocation::failed();
    }
    if (!failed) {
      ASSERT_EQ(written, 3);
      for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(out[i].id, hits[i].id);
        EXPECT_EQ(out[i].score, hits[i].score);
        EXPECT_EQ(out[i].metadata_json, hits[i].metadata_json);
        EXPECT_EQ(std::memcmp(out[i].reserved_, "\1\2\3\4", 4), 0);
      }
      lirndb_search_result_free(out.data(), out.size());
      break;
    }
    EXPECT_TRUE(threw);
    ASSERT_EQ(std::memcmp(out.data(), given.data(), out.size() * sizeof(SearchResult)), 0)
        << "out[0].id " << static_cast<const void*>(out[0].id);
    lirndb_search_result_free(out.data(), out.size());
  }
}

}  // namespace
}  // namespace lirndb_test

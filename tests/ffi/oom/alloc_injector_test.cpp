// The injector itself: which allocation fails, in which form, on which
// thread, and that disarmed it fails nothing.
#include "support/alloc_injector.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lirndb_test::alloc::Armed;
using lirndb_test::alloc::Failure;

// Makes five allocations of mixed forms and reports which of them failed,
// as a string of '.' (served) and 'x' (failed).
std::string five_allocations() {
  std::string seen;
  auto note = [&seen](bool ok) { seen.push_back(ok ? '.' : 'x'); };
  void* a = std::malloc(16);
  note(a != nullptr);
  void* b = std::calloc(4, 8);
  note(b != nullptr);
  int* c = nullptr;
  try {
    c = new int(7);
    note(true);
  } catch (const std::bad_alloc&) {
    note(false);
  }
  void* d = nullptr;
  note(::posix_memalign(&d, 64, 128) == 0);
  auto* e = new (std::nothrow) char[32];
  note(e != nullptr);
  std::free(a);
  std::free(b);
  delete c;
  std::free(d);
  delete[] e;
  return seen;
}

TEST(AllocInjector, FailsTheNthAllocationOnceOrFromThereOn) {
  struct Case {
    int64_t n;
    Failure failure;
    const char* expected;
  };
  const Case cases[] = {
      {1, Failure::kOnce, "x...."},       {3, Failure::kOnce, "..x.."},
      {5, Failure::kOnce, "....x"},       {9, Failure::kOnce, "....."},
      {2, Failure::kPersistent, ".xxxx"}, {4, Failure::kPersistent, "...xx"},
  };
  for (const Case& c : cases) {
    std::string seen;
    bool fired = false;
    {
      Armed armed(c.n, c.failure);
      seen = five_allocations();
      fired = lirndb_test::alloc::fired();
    }
    EXPECT_EQ(seen, c.expected) << "n " << c.n;
    EXPECT_EQ(fired, std::string(c.expected).find('x') != std::string::npos) << "n " << c.n;
  }
  EXPECT_EQ(five_allocations(), ".....");
}

TEST(AllocInjector, CountsEveryThreadsAllocations) {
  lirndb_test::alloc::count_only();
  std::thread other([] { (void)five_allocations(); });
  other.join();
  const int64_t counted = lirndb_test::alloc::disarm();
  // The five, and what starting the thread allocated.
  EXPECT_GE(counted, 5);

  bool other_failed = false;
  {
    Armed armed(1, Failure::kPersistent);
    std::thread t;
    try {
      t = std::thread([] {});
    } catch (const std::exception&) {
      other_failed = true;
    }
    if (t.joinable()) t.join();
  }
  // Starting a thread allocates its state on the heap: with every
  // allocation failing, it cannot start.
  EXPECT_TRUE(other_failed);
}

}  // namespace

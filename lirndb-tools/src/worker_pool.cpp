#include "lirndb-tools/src/worker_pool.h"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

namespace lirndb_tools {

namespace {

// Lives until the process ends; the limit holds as long as it does.
std::unique_ptr<tbb::global_control>& pool_limit() {
  static std::unique_ptr<tbb::global_control> limit;
  return limit;
}

}  // namespace

void size_worker_pool(uint64_t threads) {
  if (threads == 0 || pool_limit()) return;
  try {
    const size_t n = threads > 4096 ? 4096 : static_cast<size_t>(threads);
    pool_limit() =
        std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    // Start the workers: one task per thread, each waiting (briefly) until
    // all have arrived, so every worker has run once before the build.
    std::atomic<size_t> arrived{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, 1),
        [&](const tbb::blocked_range<size_t>&) {
          arrived.fetch_add(1, std::memory_order_acq_rel);
          while (arrived.load(std::memory_order_acquire) < n &&
                 std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        },
        tbb::simple_partitioner());
  } catch (const std::exception&) {
    // The pool keeps its default size.
  }
}

uint64_t worker_pool_size() {
  const size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const int arena = tbb::this_task_arena::max_concurrency();
  const size_t a = arena > 0 ? static_cast<size_t>(arena) : 1;
  return limit < a ? limit : a;
}

}  // namespace lirndb_tools

// The timed loop of the benchmark programs: `threads` workers run together
// for about `secs` seconds; the result is their successful calls per second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace lirndb_bench {

// Worker t is made on its own thread by make_worker(t) before the clock
// starts, so per-thread set-up (pinning, a reader's transaction) is not
// timed; it is then called as worker(n), n = 0, 1, 2 ..., until the time is
// up or a call returns false. The clock runs from the moment every worker
// is made until every worker has made its last call (their destruction is
// not timed). Returns the calls that returned true, per second. The harness
// itself waits by short sleeps, never by yielding, so that a count of the
// process's yields or futex calls is the workers' own.
template <class MakeWorker>
double run_workers(int threads, double secs, MakeWorker make_worker) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::microseconds(50);
  std::atomic<int> ready{0}, stopped{0};
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> ts;
  ts.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      auto worker = make_worker(t);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::sleep_for(kPoll);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed) && worker(n)) ++n;
      calls.fetch_add(n);
      stopped.fetch_add(1);
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(kPoll);
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  while (stopped.load() < threads) std::this_thread::sleep_for(kPoll);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : ts) t.join();
  return static_cast<double>(calls.load()) / elapsed;
}

// run_workers whose worker t calls body(t, n).
template <class Body>
double run_for(int threads, double secs, Body body) {
  return run_workers(threads, secs,
                     [&body](int t) { return [&body, t](uint64_t n) { return body(t, n); }; });
}

}  // namespace lirndb_bench

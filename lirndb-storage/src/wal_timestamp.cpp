#include "lirndb-storage/src/wal_timestamp.h"

#include <time.h>

#include <algorithm>

namespace lirndb_storage {

namespace {

int64_t monotonic_ns() {
  timespec m;
  clock_gettime(CLOCK_MONOTONIC, &m);
  return static_cast<int64_t>(m.tv_sec) * 1'000'000'000 + m.tv_nsec;
}

}  // namespace

uint64_t cached_timestamp_us() {
  struct Cache {
    bool valid = false;
    int64_t mono_ns = 0;   // monotonic instant the cached wall reading belongs to
    uint64_t wall_us = 0;  // wall clock at that instant
    uint64_t last_us = 0;  // the last stamp this thread returned
  };
  thread_local Cache cache;

  const int64_t now_ns = monotonic_ns();
  uint64_t stamp;
  const int64_t elapsed = now_ns - cache.mono_ns;
  if (cache.valid && elapsed >= 0 && elapsed < 1'000'000) {
    stamp = cache.wall_us + static_cast<uint64_t>(elapsed) / 1000;
  } else {
    // The wall clock is read between two monotonic readings, and the pair is
    // pinned to their midpoint: a thread preempted between the readings would
    // otherwise pair a late wall reading with an early monotonic one and run
    // ahead of the wall clock until the next refresh. A wide window (the
    // thread was descheduled) is read again, a few times at most.
    int64_t mid_ns = now_ns;
    timespec w{};
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int64_t before = attempt == 0 ? now_ns : monotonic_ns();
      clock_gettime(CLOCK_REALTIME, &w);
      const int64_t after = monotonic_ns();
      mid_ns = before + (after - before) / 2;
      if (after - before < 20'000) break;
    }
    const uint64_t wall_us = w.tv_sec < 0 ? 0
                                          : static_cast<uint64_t>(w.tv_sec) * 1'000'000 +
                                                static_cast<uint64_t>(w.tv_nsec) / 1000;
    cache.valid = true;
    cache.mono_ns = mid_ns;
    cache.wall_us = wall_us;
    stamp = wall_us;
  }
  // Stamps never go back within a thread, even when a refresh finds the wall
  // clock a little behind the extrapolation (or the clock was set back).
  stamp = std::max(stamp, cache.last_us);
  cache.last_us = stamp;
  return stamp;
}

}  // namespace lirndb_storage

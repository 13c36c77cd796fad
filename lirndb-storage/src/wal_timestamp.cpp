#include "lirndb-storage/src/wal_timestamp.h"

#include <time.h>

namespace lirndb_storage {

uint64_t cached_timestamp_us() {
  struct Cache {
    bool valid = false;
    int64_t mono_ns = 0;   // monotonic instant of the last wall-clock read
    uint64_t wall_us = 0;  // wall clock read then
  };
  thread_local Cache cache;

  timespec m;
  clock_gettime(CLOCK_MONOTONIC, &m);
  const int64_t now_ns = static_cast<int64_t>(m.tv_sec) * 1'000'000'000 + m.tv_nsec;
  if (cache.valid) {
    const int64_t elapsed = now_ns - cache.mono_ns;
    if (elapsed >= 0 && elapsed < 1'000'000) {
      return cache.wall_us + static_cast<uint64_t>(elapsed) / 1000;
    }
  }
  timespec w;
  clock_gettime(CLOCK_REALTIME, &w);
  const uint64_t wall_us = w.tv_sec < 0 ? 0
                                        : static_cast<uint64_t>(w.tv_sec) * 1'000'000 +
                                              static_cast<uint64_t>(w.tv_nsec) / 1000;
  cache = {true, now_ns, wall_us};
  return wall_us;
}

}  // namespace lirndb_storage

// The timestamp every log record carries: microseconds since the Unix epoch,
// cheap enough to take once per record.
//
// Thread-safety: every thread has its own cache; the call is safe from any
// thread and takes no lock.
#pragma once

#include <cstdint>

namespace lirndb_storage {

// Microseconds since the Unix epoch from a per-thread cache: the wall clock
// is read at most once a millisecond per thread; between reads the stamp
// advances with the monotonic clock. A wall clock before the epoch reads 0.
// Within one thread the stamps never decrease: after the wall clock is set
// back, a thread's stamps hold still until the clock has caught up.
uint64_t cached_timestamp_us();

}  // namespace lirndb_storage

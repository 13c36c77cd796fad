// brief_spin: polls a condition for a few microseconds before a caller falls
// back to sleeping on it, for waits that are usually over sooner than a
// sleep and wake-up would take (another core finishing a short step).
//
// Thread-safety: stateless; `done` is called from the calling thread only.
#pragma once

#include <thread>

namespace lirndb_storage {

// Polls `done` (a cheap, side-effect free check, usually an atomic load)
// with CPU pauses between polls, then between yields of the processor, and
// returns true as soon as it holds; false after about 64 pauses' and 64
// yields' worth of polls. The yields let the thread being waited for run
// when the cores are oversubscribed.
template <class Done>
bool spin_briefly_until(Done done) {
  constexpr int kPausePolls = 64;
  constexpr int kPausesPerPoll = 16;
  constexpr int kYieldPolls = 64;
  for (int i = 0; i < kPausePolls; ++i) {
    if (done()) return true;
    for (int p = 0; p < kPausesPerPoll; ++p) __builtin_ia32_pause();
  }
  for (int i = 0; i < kYieldPolls; ++i) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

}  // namespace lirndb_storage

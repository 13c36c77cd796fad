// brief_spin: polls a condition for a few microseconds before a caller falls
// back to sleeping on it, for waits that are usually over sooner than a
// sleep and wake-up would take (another core finishing a short step).
//
// It never yields the processor: on a machine whose cores are all busy the
// thread being waited for runs only once the waiter sleeps, and a yield is a
// system call that buys nothing a sleep would not.
//
// Thread-safety: stateless; `done` is called from the calling thread only.
#pragma once

#include <chrono>

namespace lirndb_storage {

// About the cost of a futex sleep and its wake-up: spinning longer than that
// wins nothing over sleeping.
inline constexpr std::chrono::nanoseconds kBriefSpin = std::chrono::microseconds(4);

// Polls `done` (a cheap, side-effect free check, usually an atomic load)
// with a CPU pause between polls, and returns true as soon as it holds;
// false once about kBriefSpin has passed. The clock is read every few polls
// only (a pause takes from a few to some tens of nanoseconds, by CPU).
template <class Done>
bool spin_briefly_until(Done done) {
  constexpr int kPollsPerClockRead = 8;
  const auto deadline = std::chrono::steady_clock::now() + kBriefSpin;
  for (;;) {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if (done()) return true;
      __builtin_ia32_pause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

}  // namespace lirndb_storage

// futex_word: a thread sleeps on a 32-bit atomic word until another thread
// changes it and wakes it, with no lock between them. The waker pays the
// wake-up call only when the word says someone sleeps; the sleeper rechecks
// the word after every return, as a wait may end early or spuriously.
//
// Thread-safety: any number of sleepers and wakers on one word. Waking by
// address only: a wake that reaches a word whose owner has already gone at
// worst ends some other sleep spuriously.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace lirndb_storage {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

// Sleeps while *word holds `expected`, for at most `timeout`.
inline void futex_wait(std::atomic<uint32_t>* word, uint32_t expected,
                       std::chrono::microseconds timeout) {
  const int64_t us = std::max<int64_t>(timeout.count(), 0);
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &ts,
            nullptr, 0);
}

// Sleeps while *word holds `expected`, without a time limit.
inline void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

// Wakes one sleeper on the word.
inline void futex_wake(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace lirndb_storage

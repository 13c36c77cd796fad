/*
 * Holds the process-wide receiver in one atomic pointer, so it can be replaced while other threads
 * emit events.
 */
#include "lirndb-index/src/diagnostic_events.h"

#include <atomic>

namespace lirndb_index {

namespace {
std::atomic<EventReceiver> g_receiver{nullptr};
}

void set_event_receiver(EventReceiver receiver) {
  g_receiver.store(receiver, std::memory_order_release);
}

EventReceiver event_receiver() {
  return g_receiver.load(std::memory_order_acquire);
}

}  // namespace lirndb_index

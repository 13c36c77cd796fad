#include "lirndb-tools/src/termination.h"

#include <signal.h>

#include <atomic>

#include "lirndb-core/posix_file.h"

namespace lirndb_tools {

namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP};

// kActing: a handled signal ends the process at once. kDeferring: a
// deferral lives and no signal has come. Any other value: the signal that
// came during the deferral, to die of when it ends.
constexpr int kActing = 0;
constexpr int kDeferring = -1;
std::atomic<int> g_state{kActing};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe. Inside the handler the signal is blocked, so it stays
// pending until the handler returns and then takes its default action; from
// ordinary code it is delivered to this thread before raise returns.
void die_of(int sig) {
  lirndb_core::remove_pending_temporaries();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void on_termination(int sig) {
  int state = kDeferring;
  if (g_state.compare_exchange_strong(state, sig)) return;  // kept for the deferral's end
  if (state != kActing) return;                             // one is kept already
  die_of(sig);
}

}  // namespace

void handle_termination_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_termination;
  // One handler at a time; calls interrupted by a deferred signal go on.
  sigemptyset(&sa.sa_mask);
  for (const int sig : kHandled) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;
  for (const int sig : kHandled) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

TerminationDeferral::TerminationDeferral() {
  g_state.store(kDeferring);
}

TerminationDeferral::~TerminationDeferral() {
  const int sig = g_state.exchange(kActing);
  if (sig > 0) die_of(sig);
}

}  // namespace lirndb_tools

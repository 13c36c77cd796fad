// The program's handling of the signals that end it from outside: SIGINT (a
// terminal), SIGTERM (a job control system), SIGHUP (a closed session).
//
// A handled signal removes the named temporaries of running file
// replacements (lirndb_core::remove_pending_temporaries) and then ends the
// process by the same signal, as it would have died without a handler; a
// signal the caller ignores (nohup) stays ignored.
//
// While a TerminationDeferral lives, a handled signal waits instead: the
// handler notes it and returns, and the process dies of it, as above, when
// the deferral ends. That makes a short run of steps (publishing two files
// that belong together) one step as far as these signals go. Only the first
// signal of a deferral is kept; any thread may take it.
//
// Thread-safety: the handler only touches one lock-free atomic and calls
// async-signal-safe functions. One deferral at a time, on one thread.
#pragma once

namespace lirndb_tools {

// Installs the handler for SIGINT, SIGTERM and SIGHUP. Called once, first
// thing in the process.
void handle_termination_signals();

class TerminationDeferral {
 public:
  TerminationDeferral();
  // Dies of the signal that came while this lived, if one did.
  ~TerminationDeferral();
  TerminationDeferral(const TerminationDeferral&) = delete;
  TerminationDeferral& operator=(const TerminationDeferral&) = delete;
};

}  // namespace lirndb_tools

// The top of lirndb-bulk: parse, set up logging, dispatch, and turn the
// outcome into the exit status:
//   0   success, or a help or version request (printed on standard output)
//   1   a command failed: the report on standard error
//   2   a usage error found by the parser (its message on standard error)
//   101 an internal fault: a broken invariant, an exception, or a failed
//       write to standard error
//   141 a standard stream's reader went away (the status of a filter cut
//       off by SIGPIPE); nothing is reported
#pragma once

#include "lirndb-tools/src/cli.h"
#include "lirndb-tools/src/error.h"

namespace lirndb_bulk {

// Runs the command of `command`; its outcome unchanged.
lirndb_tools::Outcome<void> dispatch(const Commands& command);

// Parse (ends the process on usage errors, help and version), install the
// logger, dispatch.
lirndb_tools::Outcome<void> bulk_main(int argc, char** argv);

// The process entry: ignores SIGPIPE first, runs bulk_main, prints the
// report of a failure, and returns the exit status. No exception escapes.
int run_process(int argc, char** argv);

}  // namespace lirndb_bulk

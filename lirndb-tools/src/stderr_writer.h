// The checked writer for standard error of the bulk program. All status text
// (banners, progress, results, the error report) goes through it, and through
// it to the shared sink (lirndb-core/stderr_sink.h). Standard output carries
// only log records and the parser's help text.
//
// A write that fails (for example because the reader of a pipe has gone away;
// SIGPIPE is ignored, so this shows as EPIPE) is a fault: the process ends
// with exit status 101 at once.
#pragma once

#include <string_view>

namespace lirndb_tools {

// Exit status of an internal fault.
inline constexpr int kFaultExitStatus = 101;

// Writes all of `text` to standard error (retrying short and interrupted
// writes), or faults.
void write_stderr(std::string_view text);

// Ends the process as an internal fault: tries to write
// "lirndb-bulk: internal fault: <what>" to standard error, flushes standard
// output, and exits with status 101. Never returns.
[[noreturn]] void fault(std::string_view what);

}  // namespace lirndb_tools

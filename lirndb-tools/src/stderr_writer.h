// The checked writer for standard error of the bulk program. All status text
// (banners, progress, results, the error report) goes through it, and through
// it to the shared sink (lirndb-core/stderr_sink.h). Standard output carries
// only log records and the parser's help text.
//
// SIGPIPE is ignored, so a reader that has gone away shows as EPIPE. Such a
// write ends the program quietly, as a filter whose output is cut off by its
// reader ends: exit status 141, the status a shell shows for death by
// SIGPIPE, without a report. Any other failed write is a fault: exit status
// 101 at once. Either way the named temporaries of running file
// replacements are removed first.
#pragma once

#include <string_view>

namespace lirndb_tools {

// Exit status of an internal fault.
inline constexpr int kFaultExitStatus = 101;
// Exit status when a standard stream's reader has gone (128 + SIGPIPE).
inline constexpr int kClosedPipeExitStatus = 141;

// Writes all of `text` to standard error (retrying short and interrupted
// writes), or ends the process as failed_write says.
void write_stderr(std::string_view text);

// Ends the process after a write to a standard stream failed with errno
// `err`: quietly with status 141 for EPIPE, else as fault(what).
[[noreturn]] void failed_write(int err, std::string_view what);

// Ends the process as an internal fault: tries to write
// "lirndb-bulk: internal fault: <what>" to standard error, flushes standard
// output, and exits with status 101. Never returns.
[[noreturn]] void fault(std::string_view what);

}  // namespace lirndb_tools

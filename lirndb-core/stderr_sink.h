// The one sink for diagnostics on standard error. Library code (banners,
// profiling tables, warnings) writes through it; the bulk program wraps it in
// its own checked writer, which treats a failed write as a fault.
//
// Thread-safety: any thread may write. Each call is one write(2) sequence on
// descriptor 2, so a text written in one call is not interleaved with a text
// from another call as long as the kernel writes it whole (a short write is
// continued, and only then can another writer's text come between).
#pragma once

#include <string_view>

namespace lirndb_core {

// Writes all of `text` to standard error, repeating short and interrupted
// writes. False when the write failed (errno tells why); library callers
// ignore that, because a diagnostic that cannot be shown must not stop work.
bool write_stderr(std::string_view text);

}  // namespace lirndb_core

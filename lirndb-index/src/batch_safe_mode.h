// The batch safe mode: LIRNDB_BATCH_SAFE_MODE makes the batch inserts of the
// C interface go vector by vector through HnswIndex::insert, the slow but
// simplest path, and warns once per process on standard error.
#pragma once

#include <string>

namespace lirndb_index {

// True when LIRNDB_BATCH_SAFE_MODE is exactly "1" or lowercases to "true".
// Reads the environment on every call (never cached), so the mode can be
// switched while the process runs. The first true answer in the process
// writes the warning box to standard error in one piece; concurrent first
// callers print it once and the others wait for it.
bool batch_safe_mode_on();

// The warning box: an empty line, five lines 64 characters wide, an empty
// line.
std::string render_batch_safe_mode_box();

}  // namespace lirndb_index

// Reading the LIRNDB_ environment switches. Every component reads its
// switches through these two calls, so that "on" means the same everywhere.
//
// Thread-safety: safe to call from any thread as long as nothing modifies the
// environment meanwhile (getenv's own contract).
#pragma once

#include <optional>
#include <string>

namespace lirndb_core {

// True when variable `name` is set to exactly "1" or to any value that,
// lowercased, equals "true". Absent, empty, not valid UTF-8 or anything else
// is off.
bool env_switch_on(const char* name);

// The value of variable `name`, or nothing when it is absent or not valid
// UTF-8. An empty value is a value.
std::optional<std::string> env_text(const char* name);

}  // namespace lirndb_core

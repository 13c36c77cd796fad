/*
 * Checks the environment switch on each call and, the first time it is on, sends a fixed-width
 * warning box to standard error.
 */
#include "lirndb-index/src/batch_safe_mode.h"

#include <cstdio>
#include <mutex>

#include "lirndb-core/env.h"
#include "lirndb-core/stderr_sink.h"

namespace lirndb_index {

std::string render_batch_safe_mode_box() {
  std::string rule;
  for (int i = 0; i < 62; ++i) rule += "═";
  // Each text line is "║", two spaces, the text, spaces up to column 62, "║".
  auto line = [](const char* text, size_t pad) {
    return "║  " + std::string(text) + std::string(pad, ' ') + "║\n";
  };
  // Pads count columns, not bytes: the second text gives 2 + 53 + 7 = 62, though its × takes
  // several bytes.
  return "\n╔" + rule + "╗\n" + line("WARNING: LIRNDB_BATCH_SAFE_MODE=1 is active", 17) +
         line("Batch inserts are running 10-100× SLOWER than normal.", 7) +
         line("Unset this variable for production/benchmarking.", 12) + "╚" + rule + "╝\n\n";
}

bool batch_safe_mode_on() {
  // Returning before call_once keeps an off answer from using up the single warning.
  if (!lirndb_core::env_switch_on("LIRNDB_BATCH_SAFE_MODE")) return false;
  static std::once_flag warned;
  std::call_once(warned, [] { lirndb_core::write_stderr(render_batch_safe_mode_box()); });
  return true;
}

}  // namespace lirndb_index

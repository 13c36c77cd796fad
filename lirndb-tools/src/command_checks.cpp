/*
 * Turns a bad format name, an input that won't open or an output path that can't be replaced into
 * an error that quotes the value or path concerned. The functions share no state. In convert,
 * format_option and the output checks run before the input is touched, and input_error words
 * whatever then goes wrong with it. creation_problem returns plain text, which convert wraps in an
 * Error itself.
 */
#include "lirndb-tools/src/command_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/byte_source.h"
#include "lirndb-tools/src/io/regular_file.h"
#include "lirndb-tools/src/path_text.h"

namespace lirndb_bulk {

using lirndb_tools::Error;
using lirndb_tools::Outcome;
using lirndb_tools::quoted_text;

namespace {

// Used only in the message: vector_format_from_str decides what is accepted, so a change there has
// to be copied here by hand.
constexpr const char* kFormatNames = "raw_f32, raw, f32, bin, npy, numpy";

}  // namespace

Outcome<std::optional<lirndb_tools::VectorFormat>> format_option(
    const std::optional<std::string>& name, std::string_view option) {
  if (!name) return std::optional<lirndb_tools::VectorFormat>();
  const auto format = lirndb_tools::vector_format_from_str(*name);
  if (!format) {
    return Error::msg(fmt::format("Unknown format {}: {} accepts {}",
                                  quoted_text(std::string_view(*name)), option, kFormatNames));
  }
  return format;
}

Error input_error(std::string_view what, const lirndb_tools::ToolsError& e,
                  const std::filesystem::path& input) {
  // For a missing file the message is the `what` text and the path, with the single cause "I/O
  // error: No such file or directory (os error 2)".
  return Error::msg(e.to_string()).context(fmt::format("{} {}", what, quoted_text(input)));
}

Outcome<void> check_replaceable(std::string_view label, const std::filesystem::path& path) {
  if (lirndb_tools::exists_as_non_regular(path))
    return Error::msg(fmt::format("{} {} is not a regular file", label, quoted_text(path)));
  return {};
}

// The probe is an unnamed file (O_TMPFILE), which leaves no trace; where the
// file system has none, a new name beside the path, created exclusively (so
// nothing existing is touched) and removed at once.
std::optional<std::string> creation_problem(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare name such as "out.f32" has an empty parent, which open would refuse, so the current
  // directory is named explicitly.
  if (dir.empty()) dir = ".";
  const auto unnamed = lirndb_core::open_file(dir, O_TMPFILE | O_WRONLY, 0666);
  int err = unnamed.ok() ? 0 : unnamed.error().value();
  // These codes can mean that O_TMPFILE itself is unsupported. Others, such as EACCES or ENOSPC,
  // already answer the question and skip the named probe.
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
    err = 0;  // every name taken: the replacement itself will tell
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string probe = fmt::format("{}.probe.{}.{}", path.native(), ::getpid(), attempt);
      const auto named = lirndb_core::open_file(probe, O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (named.ok()) {
        ::unlink(probe.c_str());
        break;
      }
      // Only a taken name moves on to the next attempt number; another error ends the loop and is
      // the one reported.
      if (named.error().value() != EEXIST) {
        err = named.error().value();
        break;
      }
    }
  }
  if (err == 0) return std::nullopt;
  return fmt::format("Failed to create file {}: {}", quoted_text(path),
                     lirndb_tools::os_error_text(err));
}

}  // namespace lirndb_bulk

// The checks build-index and convert share, made before any work: the
// format option's name, the files they will replace by rename, and the
// words of a failure to open one of their inputs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lirndb-tools/src/error.h"
#include "lirndb-tools/src/io/format.h"

namespace lirndb_bulk {

// The format `name` selects, nullopt inside when no name is given; a name
// that selects nothing is refused naming `option` and the accepted names.
lirndb_tools::Outcome<std::optional<lirndb_tools::VectorFormat>> format_option(
    const std::optional<std::string>& name, std::string_view option);

// A failure to open an input names it once, then the reader's own text:
// the system error inside an I/O error is not repeated as a second cause.
lirndb_tools::Error input_error(std::string_view what, const lirndb_tools::ToolsError& e,
                                const std::filesystem::path& input);

// A file that is replaced by rename at the end must not be a FIFO, a device
// or a directory, which the rename would replace with a regular file:
// "{label} {path} is not a regular file".
lirndb_tools::Outcome<void> check_replaceable(std::string_view label,
                                              const std::filesystem::path& path);

// Whether a new file can be made in `path`'s directory, as replacing it
// will make its temporary file there: nullopt, or
// "Failed to create file {path}: {system text}".
std::optional<std::string> creation_problem(const std::filesystem::path& path);

}  // namespace lirndb_bulk

// The four subcommands, one function each, taking the values of their
// variant of the command line. Each returns the general error value; the
// entry prints it once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "lirndb-tools/src/cli.h"
#include "lirndb-tools/src/error.h"

namespace lirndb_bulk {

lirndb_tools::Outcome<void> build_index(const BuildIndex& args);
lirndb_tools::Outcome<void> query(const Query& args);
lirndb_tools::Outcome<void> info(const Info& args);
lirndb_tools::Outcome<void> convert(const Convert& args);

// convert's sidecar: the output path with its extension set to "json"
// (appended when it has none), holding {"n", "dim", "metric": null}
// pretty-printed with two-blank indents and no final line break.
std::filesystem::path sidecar_path(const std::filesystem::path& output);
std::string sidecar_text(uint64_t n, uint64_t dim);

}  // namespace lirndb_bulk

// The four subcommands, one function each, taking the values of their
// variant of the command line. Each returns the general error value; the
// entry prints it once.
#pragma once

#include "lirndb-tools/src/cli.h"
#include "lirndb-tools/src/error.h"

namespace lirndb_bulk {

lirndb_tools::Outcome<void> build_index(const BuildIndex& args);
lirndb_tools::Outcome<void> query(const Query& args);
lirndb_tools::Outcome<void> info(const Info& args);
lirndb_tools::Outcome<void> convert(const Convert& args);

}  // namespace lirndb_bulk

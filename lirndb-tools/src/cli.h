// The lirndb-bulk command line: the definitions handed to the parser and the
// record a successful parse becomes. Nothing here judges a value beyond its
// type; the commands interpret them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lirndb-core/expected.h"
#include "lirndb-core/version.h"
#include "lirndb-tools/src/arg_parser.h"

namespace lirndb_bulk {

inline constexpr const char* kProgramName = "lirndb-bulk";
inline constexpr const char* kVersion = lirndb_core::kVersion;

struct BuildIndex {
  std::filesystem::path input;
  std::filesystem::path output;
  std::optional<uint64_t> dimension;
  std::optional<std::string> format;
  std::optional<std::filesystem::path> ids;
  uint64_t max_connections = 16;
  uint64_t ef_construction = 100;
  uint64_t batch_size = 1000;
  uint64_t threads = 0;
  bool quiet = false;
  bool direct_read = false;
  bool prefault = false;
  bool telemetry = false;
  std::string ordering = "none";
};

struct Query {
  std::filesystem::path index;
  std::filesystem::path query;
  uint64_t k = 10;
  std::optional<uint64_t> ef;
};

struct Info {
  std::filesystem::path index;
};

struct Convert {
  std::filesystem::path input;
  std::filesystem::path output;
  std::optional<std::string> from_format;
  std::string to_format;
  std::optional<uint64_t> dimension;
};

// The chosen subcommand with its values, in definition order.
using Commands = std::variant<BuildIndex, Query, Info, Convert>;

// Adds build-index, query, info and convert (in this order) to `root`.
lirndb_tools::CommandDef augment_subcommands(lirndb_tools::CommandDef root);

struct Cli {
  bool verbose = false;
  Commands command;

  // The root command definition: name, about, version (carried by every
  // subcommand), the global --verbose/-v flag, then the subcommands.
  static lirndb_tools::CommandDef command_def();

  // Parses `args` (program name first) into the record, or says what to
  // print and with which status to end (help/version 0, usage error 2).
  static lirndb_core::Expected<Cli, lirndb_tools::ParseExit> try_parse(
      std::span<const std::string> args);

  // try_parse on the process's arguments; on a ParseExit prints its text
  // (standard output or standard error) and ends the process with its status.
  static Cli parse(int argc, char** argv);
};

}  // namespace lirndb_bulk

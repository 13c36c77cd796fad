// A small command-line parser: commands with subcommands, typed options with
// defaults, global flags, generated help and version output, and suggestions
// for misspelled names.
//
// Value types are strict: a path is taken byte for byte and must not be
// empty; a text must be valid UTF-8 (empty is fine); an unsigned integer is
// decimal digits with an optional leading "+", at most 2^64 - 1; a flag takes
// no value. Defaults are stored as text and go through the same conversion.
//
// Parsing either yields the matches or a ParseExit: the text to print, the
// stream and the exit status (0 for help and version, 2 for usage errors).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lirndb-core/expected.h"

namespace lirndb_tools {

enum class ValueKind { kFlag, kPath, kText, kUInt };

struct ArgDef {
  std::string id;          // the field name, e.g. "max_connections"
  std::string long_name;   // written --max-connections
  char short_name = 0;     // written -m; 0 for none
  std::string value_name;  // placeholder in usage and help; empty for flags
  ValueKind kind = ValueKind::kFlag;
  bool required = false;
  std::optional<std::string> default_value;
  std::string help;
  bool global = false;  // accepted at every level below the command that defines it
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string version;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  bool arg_required_else_help = false;  // no arguments at all: help on stderr, status 2
  std::string after_help;               // extra help text after the options
};

using ArgValue = std::variant<bool, std::string, std::filesystem::path, uint64_t>;

// The values of one command level, by argument id. Flags are always present
// (false when not given); options with defaults are present; other options
// only when given.
struct ArgMatches {
  std::map<std::string, ArgValue> values;
  std::string subcommand_name;             // empty when none was given
  std::shared_ptr<ArgMatches> subcommand;  // null when none was given

  bool contains(const std::string& id) const { return values.count(id) != 0; }
  template <class T>
  const T* get(const std::string& id) const {
    auto it = values.find(id);
    return it == values.end() ? nullptr : std::get_if<T>(&it->second);
  }
};

struct ParseExit {
  int status = 2;
  std::string text;
  bool to_stdout = false;
};

// `args` holds the program name first.
lirndb_core::Expected<ArgMatches, ParseExit> parse_args(const CommandDef& root,
                                                        std::span<const std::string> args);

// The last path component of the program name (the root's name when empty).
std::string bin_name(const CommandDef& root, std::span<const std::string> args);

// Help of `cmd`; `path` is the command's name as typed, e.g. "lirndb-bulk info".
// `globals` are the inherited global arguments shown with the command's own.
std::string render_help(const CommandDef& cmd, const std::string& path,
                        const std::vector<ArgDef>& globals);

// A usage error: "error: <message>", then the usage line of `cmd` and a hint.
std::string render_usage_error(const CommandDef& cmd, const std::string& path,
                               const std::string& message);

// Jaro similarity of two texts, 0 to 1.
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace lirndb_tools

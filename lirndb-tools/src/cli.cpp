/*
 * Turns process arguments into a Cli record holding one typed subcommand. Control runs from parse
 * to try_parse, which builds the definition tree, gives it to the generic parser and passes the
 * matches to extract_command. Definitions and extraction are tied only by strings: the subcommand
 * names and argument ids in augment_subcommands must equal those looked up in extract_command, and
 * the type asked for must suit the declared kind. Errors travel back as values, and only parse
 * prints or ends the process.
 */
#include "lirndb-tools/src/cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/stderr_writer.h"

namespace lirndb_bulk {

using lirndb_core::Expected;
using lirndb_tools::ArgDef;
using lirndb_tools::ArgMatches;
using lirndb_tools::CommandDef;
using lirndb_tools::ParseExit;
using lirndb_tools::ValueKind;

namespace {

constexpr const char* kEnvironmentHelp =
    "Environment:\n"
    "  LIRNDB_LOG  Log filter: comma-separated directives LEVEL or LOGGER=LEVEL, LEVEL one of\n"
    "              trace, debug, info, warn, error, off (e.g. LIRNDB_LOG=warn). Unset or\n"
    "              unparsable: info, or debug with --verbose. Wins over --verbose.\n"
    "  NO_COLOR    When set to a non-empty value, log records carry no colour escapes.\n";

// Builds one argument definition. The placeholder for its value comes from the id, not the long
// name, so max_connections gives MAX_CONNECTIONS although the option is spelled max-connections.
// Flags take no value and get no placeholder. A short_name of 0 is passed for options without a
// short letter.
ArgDef opt(std::string id, std::string long_name, char short_name, ValueKind kind, std::string help,
           bool required = false, std::optional<std::string> default_value = std::nullopt) {
  ArgDef a;
  a.long_name = std::move(long_name);
  a.short_name = short_name;
  a.kind = kind;
  if (kind != ValueKind::kFlag) {
    // Copied rather than moved, because id itself is still needed for a.id below.
    a.value_name = id;
    for (char& c : a.value_name) {
      // Only ASCII letters change; underscores and digits stay as they are, whatever the locale.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  a.id = std::move(id);
  a.help = std::move(help);
  a.required = required;
  a.default_value = std::move(default_value);
  return a;
}

ArgDef flag(std::string id, std::string long_name, std::string help) {
  return opt(std::move(id), std::move(long_name), 0, ValueKind::kFlag, std::move(help));
}

CommandDef sub(std::string name, std::string about, std::vector<ArgDef> args) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  // Set here so that each subcommand carries the same version as the root.
  c.version = kVersion;
  c.args = std::move(args);
  return c;
}

// Second line of defence: the parser has already enforced presence and types.
struct Extractor {
  // Held by reference, so the matches must outlive the extractor.
  const ArgMatches& m;
  std::string missing;  // id of the first missing required field

  template <class T>
  void required(const char* id, T* out) {
    if (const T* v = m.get<T>(id)) {
      *out = *v;
    } else if (missing.empty()) {
      // Only the first missing id is kept, so the order of the calls decides which one is
      // reported. The output field keeps its earlier value, and extraction goes on until the check
      // at the end of extract_command.
      missing = id;
    }
  }
  template <class T>
  void optional(const char* id, std::optional<T>* out) {
    // An absent argument leaves the optional empty, which lets a command tell "not given" from any
    // real value such as 0.
    if (const T* v = m.get<T>(id)) *out = *v;
  }
};

using std::filesystem::path;

// Picks the record by subcommand name and fills it from that subcommand's own matches. The error
// is a bare message; try_parse adds the usage text around it.
lirndb_core::Expected<Commands, std::string> extract_command(const std::string& name,
                                                             const ArgMatches& m) {
  Extractor x{m, {}};
  Commands cmd;
  if (name == "build-index") {
    BuildIndex b;
    x.required<path>("input", &b.input);
    x.required<path>("output", &b.output);
    x.optional<uint64_t>("dimension", &b.dimension);
    x.optional<std::string>("format", &b.format);
    x.optional<path>("ids", &b.ids);
    // Not mandatory for the user: the definition supplies "16", so a value is expected here even
    // when the option is left out. The initializers in BuildIndex repeat these defaults, and both
    // places should change together.
    x.required<uint64_t>("max_connections", &b.max_connections);
    x.required<uint64_t>("ef_construction", &b.ef_construction);
    x.required<uint64_t>("batch_size", &b.batch_size);
    x.required<uint64_t>("threads", &b.threads);
    // Flags are fetched as required too, which relies on the parser storing false for a flag that
    // was not given.
    x.required<bool>("quiet", &b.quiet);
    x.required<bool>("direct_read", &b.direct_read);
    x.required<bool>("prefault", &b.prefault);
    x.required<bool>("telemetry", &b.telemetry);
    x.required<std::string>("ordering", &b.ordering);
    cmd = std::move(b);
  } else if (name == "query") {
    Query q;
    x.required<path>("index", &q.index);
    x.required<path>("query", &q.query);
    x.required<uint64_t>("k", &q.k);
    x.optional<uint64_t>("ef", &q.ef);
    cmd = std::move(q);
  } else if (name == "info") {
    Info i;
    x.required<path>("index", &i.index);
    cmd = std::move(i);
  } else if (name == "convert") {
    Convert c;
    x.required<path>("input", &c.input);
    x.required<path>("output", &c.output);
    x.optional<std::string>("from_format", &c.from_format);
    x.required<std::string>("to_format", &c.to_format);
    x.optional<uint64_t>("dimension", &c.dimension);
    cmd = std::move(c);
  } else {
    return "the subcommand '" + name + "' wasn't recognized";
  }
  // Checked once after all branches, so a partly filled record is dropped here and never reaches
  // the caller.
  if (!x.missing.empty()) return "the following required argument was not provided: " + x.missing;
  return cmd;
}

}  // namespace

// Each id below is a lookup key in extract_command. An argument added here without a matching
// lookup is parsed but never reaches the record, and a required lookup without a definition makes
// that subcommand fail each time. Defaults are written as text, like what a user would type.
CommandDef augment_subcommands(CommandDef root) {
  root.subcommands.push_back(sub(
      "build-index", "Build an HNSW index from vector data",
      {
          opt("input", "input", 'i', ValueKind::kPath, "Input vector file (raw f32 or .npy)", true),
          opt("output", "output", 'o', ValueKind::kPath, "Output index file", true),
          opt("dimension", "dimension", 'd', ValueKind::kUInt,
              "Vector dimension (auto-detected for .npy)"),
          opt("format", "format", 'f', ValueKind::kText,
              "Input format: raw_f32, npy (auto-detected from extension)"),
          opt("ids", "ids", 0, ValueKind::kPath, "Optional ID file (raw u64)"),
          opt("max_connections", "max-connections", 'm', ValueKind::kUInt,
              "HNSW M parameter (max connections per node)", false, "16"),
          opt("ef_construction", "ef-construction", 'e', ValueKind::kUInt,
              "HNSW ef_construction parameter", false, "100"),
          opt("batch_size", "batch-size", 0, ValueKind::kUInt, "Batch size for insertion", false,
              "1000"),
          opt("threads", "threads", 't', ValueKind::kUInt, "Number of threads (0 = auto)", false,
              "0"),
          flag("quiet", "quiet", "Skip progress bar"),
          flag("direct_read", "direct-read",
               "Use direct read instead of mmap (Task 4: avoids page faults)"),
          flag("prefault", "prefault",
               "Enable prefaulting for mmap (Task 1: ensures memory residency)"),
          flag("telemetry", "telemetry",
               "Enable page fault telemetry (Task 2: validates hypothesis)"),
          opt("ordering", "ordering", 0, ValueKind::kText,
              "Reorder vectors for cache locality (Task 5: random_projection, kmeans, none)", false,
              "none"),
      }));
  // Short letters are scoped to a subcommand: -i is the index here but the input in build-index,
  // and -e is ef here but ef_construction there.
  root.subcommands.push_back(
      sub("query", "Query an existing index",
          {
              opt("index", "index", 'i', ValueKind::kPath, "Index file", true),
              opt("query", "query", 'q', ValueKind::kPath,
                  "Query vector file (single vector, raw f32)", true),
              opt("k", "k", 'k', ValueKind::kUInt, "Number of neighbors to return", false, "10"),
              opt("ef", "ef", 'e', ValueKind::kUInt, "Search ef parameter"),
          }));
  root.subcommands.push_back(
      sub("info", "Get information about an index",
          {opt("index", "index", 'i', ValueKind::kPath, "Index file", true)}));
  // to_format is mandatory and has no default, while from_format and dimension may stay unset and
  // are passed on as empty optionals.
  root.subcommands.push_back(
      sub("convert", "Convert vector format",
          {
              opt("input", "input", 'i', ValueKind::kPath, "Input file", true),
              opt("output", "output", 'o', ValueKind::kPath, "Output file", true),
              opt("from_format", "from-format", 0, ValueKind::kText, "Input format"),
              opt("to_format", "to-format", 0, ValueKind::kText, "Output format", true),
              opt("dimension", "dimension", 'd', ValueKind::kUInt,
                  "Dimension (required for some formats)"),
          }));
  return root;
}

CommandDef Cli::command_def() {
  CommandDef root;
  root.name = kProgramName;
  root.about = "High-performance bulk operations for LirnDB vector indices";
  root.version = kVersion;
  root.subcommand_required = true;
  root.arg_required_else_help = true;
  root.after_help = kEnvironmentHelp;
  ArgDef verbose = flag("verbose", "verbose", "Enable verbose logging");
  // flag() assigns no short letter, so it is added here. No subcommand option uses v, and a new
  // one should not, since this flag is global.
  verbose.short_name = 'v';
  verbose.global = true;
  root.args.push_back(std::move(verbose));
  return augment_subcommands(std::move(root));
}

lirndb_core::Expected<Cli, ParseExit> Cli::try_parse(std::span<const std::string> args) {
  // Kept for the whole function because fail renders its messages from it after parsing.
  const CommandDef root = command_def();
  auto parsed = lirndb_tools::parse_args(root, args);
  // The parser's own exit, be it help, version or a usage error, goes through unchanged with its
  // text, status and stream.
  if (!parsed.ok()) return std::move(parsed).error();
  const ArgMatches& m = *parsed;
  // Failures below are rendered against the root command.
  const auto fail = [&](const std::string& msg) {
    return ParseExit{
        2, lirndb_tools::render_usage_error(root, lirndb_tools::bin_name(root, args), msg), false};
  };
  Cli cli;
  const bool* verbose = m.get<bool>("verbose");
  if (verbose == nullptr) return fail("the following required argument was not provided: verbose");
  cli.verbose = *verbose;
  if (!m.subcommand) return fail("a subcommand is required but one was not provided");
  // The name selects the branch and the nested matches supply the values; both come from the same
  // parse, and the check above ensures the nested matches exist.
  auto command = extract_command(m.subcommand_name, *m.subcommand);
  if (!command.ok()) return fail(command.error());
  cli.command = std::move(command).value();
  return cli;
}

// Returns only on success; otherwise it prints the parser's text and ends the process. Callers
// therefore need no error path, while code that must survive bad arguments should use try_parse.
Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args;
  // The guard matters because a negative argc cast to size_t would become an enormous reservation.
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = try_parse(args);
  if (parsed.ok()) return std::move(parsed).value();
  // Refers into parsed, which stays alive until the exit below since std::exit does not unwind the
  // stack.
  const ParseExit& exit = parsed.error();
  const int fd = exit.to_stdout ? STDOUT_FILENO : STDERR_FILENO;
  // A help text that cannot be written ends the process like any failed status write.
  if (auto written = lirndb_core::write_all(fd, exit.text); !written.ok())
    lirndb_tools::failed_write(written.error().value(), "failed printing parser output");
  std::exit(exit.status);
}

}  // namespace lirndb_bulk

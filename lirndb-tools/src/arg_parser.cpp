/*
 * Turns a command line into typed values, or into the text and exit status that end the program.
 * parse_args picks the program name and hands the root command to a Parser, whose level method
 * handles one command and calls itself for a subcommand, with one read position shared by all
 * levels. Each step returns an exit to stop or nothing to go on, and an exit found at a deeper
 * level passes up unchanged. When the arguments run out, finish checks what is required and fills
 * in defaults, the innermost level first. Help, usage lines and misspelling tips are built from
 * the same command definitions that drive the parse.
 */
#include "lirndb-tools/src/arg_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "lirndb-core/utf8.h"
#include "lirndb-tools/src/number.h"

namespace lirndb_tools {
namespace {

constexpr const char* kHelpSubcommandAbout =
    "Print this message or the help of the given subcommand(s)";

// Usage lines, help rows and error messages all take their spelling from here, so an argument
// reads the same everywhere: "--quiet" for a flag, "--max-connections <N>" for an option whose
// placeholder is "N".
std::string arg_display(const ArgDef& a) {
  if (a.kind == ValueKind::kFlag) return fmt::format("--{}", a.long_name);
  return fmt::format("--{} <{}>", a.long_name, a.value_name);
}

// Required arguments are spelled out after [OPTIONS]; angle brackets mark a subcommand that must
// be given, square ones an optional one. Only the command's own arguments are looked at, not the
// inherited globals.
std::string usage_line(const CommandDef& cmd, const std::string& path) {
  std::string s = fmt::format("Usage: {} [OPTIONS]", path);
  for (const ArgDef& a : cmd.args) {
    if (a.required) s += fmt::format(" {}", arg_display(a));
  }
  if (!cmd.subcommands.empty()) s.append(cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]");
  return s;
}

// Best candidate above the similarity threshold, or empty.
std::string suggest(std::string_view typed, const std::vector<std::string>& candidates) {
  std::string best;
  // The comparison is strict: a score of exactly 0.7 gives no suggestion, and among equal scores
  // the earlier candidate stays. Callers take the empty result as "print no tip".
  double best_score = 0.7;
  for (const std::string& c : candidates) {
    const double s = jaro_similarity(typed, c);
    if (s > best_score) {
      best_score = s;
      best = c;
    }
  }
  return best;
}

struct HelpRow {
  std::string left;
  std::string right;
};

// Two passes: the first finds the widest left column, the second pads every description to it.
// Widths are counted in bytes, so columns line up for single-byte characters.
std::string render_rows(const std::vector<HelpRow>& rows) {
  size_t width = 0;
  for (const HelpRow& r : rows) width = std::max(width, r.left.size());
  std::string out;
  for (const HelpRow& r : rows) {
    out += "  " + r.left;
    // With a widest left column of 10, a left text of 4 gets 10 - 4 + 2 = 8 spaces. A row without
    // a description gets no padding, which keeps trailing blanks out of the output.
    if (!r.right.empty()) out += std::string(width - r.left.size() + 2, ' ') + r.right;
    out += "\n";
  }
  return out;
}

HelpRow option_row(const ArgDef& a) {
  HelpRow r;
  // Four blanks take the room of "-m, ", so long names start in the same column with or without a
  // short name.
  r.left = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : std::string("    ");
  r.left += arg_display(a);
  r.right = a.help;
  if (a.default_value) r.right += " [default: " + *a.default_value + "]";
  return r;
}

// One command level being parsed: what it accepts and what it has taken.
struct Level {
  // The command, path and globals are held by reference and must outlive the level; those passed
  // as temporaries live until the level call that uses them has returned.
  const CommandDef& cmd;
  const std::string& path;
  const std::vector<const ArgDef*>& globals;  // inherited from the levels above
  // Null at the root. The root also has no inherited globals, so is_global is false there and
  // store never follows the null pointer.
  ArgMatches* global_store;                   // where their values go
  // The order matters: find returns the first match, so a command's own argument hides an
  // inherited one of the same name.
  std::vector<const ArgDef*> visible;         // own arguments first, then the globals
  ArgMatches m;
  std::set<std::string> seen;  // ids given on this level

  // Compares addresses, not ids. A global argument counts as global only below the command that
  // defines it; on that command's own level its value goes into the level's own matches.
  bool is_global(const ArgDef* a) const {
    return std::find(globals.begin(), globals.end(), a) != globals.end();
  }
  template <class Pred>
  const ArgDef* find(Pred pred) const {
    auto it = std::find_if(visible.begin(), visible.end(), pred);
    return it == visible.end() ? nullptr : *it;
  }
};

// Parses the command line level by level. Each kind of argument has its own
// step (a long option, a cluster of short ones, a subcommand), and each step
// returns the exit that ends the parse, or nothing to go on.
class Parser {
 public:
  Parser(std::span<const std::string> args, std::string bin) : args_(args), bin_(std::move(bin)) {}

  // Parses one command level from args_[pos_]; `globals` are the global
  // arguments of the levels above, whose values live in `global_store`.
  lirndb_core::Expected<ArgMatches, ParseExit> level(const CommandDef& cmd, const std::string& path,
                                                     const std::vector<const ArgDef*>& globals,
                                                     ArgMatches* global_store);

 private:
  using Step = std::optional<ParseExit>;

  ParseExit usage_error(const CommandDef& cmd, const std::string& path, const std::string& msg) {
    return ParseExit{2, render_usage_error(cmd, path, msg), false};
  }
  ParseExit usage_error(const Level& lv, const std::string& msg) {
    return usage_error(lv.cmd, lv.path, msg);
  }
  static ParseExit help_exit(const Level& lv);
  static ParseExit version_exit(const Level& lv);

  // Stores a converted value, refusing a second occurrence on this level.
  Step store(Level& lv, const ArgDef* a, const std::string& text);
  // The value of an option: inline text, else the next argument unless it
  // looks like an option itself.
  lirndb_core::Expected<std::string, ParseExit> take_value(
      const Level& lv, const ArgDef* a, const std::optional<std::string>& inline_value);
  // A flag given a value is refused; an option takes its value.
  Step apply(Level& lv, const ArgDef* def, const std::optional<std::string>& inline_value);

  Step long_option(Level& lv, const std::string& tok);    // --name or --name=value
  Step short_options(Level& lv, const std::string& tok);  // -abc, -m16, -m=16
  // A positional argument: `help [COMMAND]` or a subcommand, parsed as a
  // level of its own.
  Step subcommand(Level& lv, const std::string& tok, bool dashdash);
  // After the last argument: the required subcommand and arguments, then
  // the defaults of what was not given.
  lirndb_core::Expected<ArgMatches, ParseExit> finish(Level& lv);

  // A view, not a copy: the caller's strings must stay in place for the whole parse.
  std::span<const std::string> args_;
  // Index of the next unread argument, starting past the program name. Nested levels advance the
  // same counter, so a parent resumes where its subcommand stopped.
  size_t pos_ = 1;
  std::string bin_;
};

// The names a subcommand of `cmd` may take, as the errors list them.
std::vector<std::string> subcommand_names(const CommandDef& cmd) {
  std::vector<std::string> names;
  for (const CommandDef& s : cmd.subcommands) names.push_back(s.name);
  names.push_back("help");
  return names;
}

std::vector<ArgDef> copy_globals(const std::vector<const ArgDef*>& globals) {
  std::vector<ArgDef> out;
  for (const ArgDef* g : globals) out.push_back(*g);
  return out;
}

// Converts `text` to the argument's type; the error text names the option.
lirndb_core::Expected<ArgValue, std::string> convert(const ArgDef& a, const std::string& text) {
  switch (a.kind) {
    case ValueKind::kFlag:
      return ArgValue(true);
    case ValueKind::kPath:
      // Reached by "--name=" as well as by an empty next argument; both supply a value, but not a
      // usable path.
      if (text.empty()) {
        return lirndb_core::Unexpected{
            fmt::format("a value is required for '{}' but none was supplied", arg_display(a))};
      }
      // The path is built explicitly because a plain string would select the variant's text
      // alternative, and ArgMatches::get for a path would then return null.
      return ArgValue(std::filesystem::path(text));
    case ValueKind::kText:
      if (!lirndb_core::is_valid_utf8(text)) {
        return lirndb_core::Unexpected{
            fmt::format("invalid UTF-8 in the value of '{}'", arg_display(a))};
      }
      return ArgValue(text);
    case ValueKind::kUInt: {
      auto v = parse_u64(text);
      if (!v.ok()) {
        // The rejected text may hold any bytes, so it is made valid UTF-8 before it goes into the
        // message.
        return lirndb_core::Unexpected{fmt::format("invalid value '{}' for '{}': {}",
                                                   lirndb_core::utf8_lossy(text), arg_display(a),
                                                   number_error_text(v.error()))};
      }
      return ArgValue(*v);
    }
  }
  return lirndb_core::Unexpected{std::string("unknown value type")};
}

ParseExit Parser::help_exit(const Level& lv) {
  return ParseExit{0, render_help(lv.cmd, lv.path, copy_globals(lv.globals)), true};
}

ParseExit Parser::version_exit(const Level& lv) {
  // The path joins command names with blanks; dashes turn it into one word, so "tool info" prints
  // as "tool-info" before the version.
  std::string name = lv.path;
  std::replace(name.begin(), name.end(), ' ', '-');
  return ParseExit{0, name + " " + lv.cmd.version + "\n", true};
}

Parser::Step Parser::store(Level& lv, const ArgDef* a, const std::string& text) {
  // The set belongs to one level, so a global given both before and after a subcommand name is not
  // refused: the later value replaces the earlier one in the shared store.
  if (!lv.seen.insert(a->id).second) {
    return usage_error(
        lv, fmt::format("the argument '{}' cannot be used multiple times", arg_display(*a)));
  }
  auto v = convert(*a, text);
  if (!v.ok()) return usage_error(lv, v.error());
  ArgMatches& target = lv.is_global(a) ? *lv.global_store : lv.m;
  target.values[a->id] = std::move(v).value();
  return std::nullopt;
}

lirndb_core::Expected<std::string, ParseExit> Parser::take_value(
    const Level& lv, const ArgDef* a, const std::optional<std::string>& inline_value) {
  if (inline_value) return *inline_value;
  // No option name begins with a digit, so a negative number is the value
  // (which the conversion then judges).
  if (pos_ < args_.size()) {
    const std::string& next = args_[pos_];
    // "-x" and "--" count as options and leave the value missing, while "-5", a lone "-" and an
    // empty argument are taken as the value. The position moves only when the argument is taken.
    const bool option = next.size() > 1 && next[0] == '-' && !(next[1] >= '0' && next[1] <= '9');
    if (!option) {
      ++pos_;
      return next;
    }
  }
  return usage_error(
      lv, fmt::format("a value is required for '{}' but none was supplied", arg_display(*a)));
}

Parser::Step Parser::apply(Level& lv, const ArgDef* def,
                           const std::optional<std::string>& inline_value) {
  if (def->kind == ValueKind::kFlag) {
    if (inline_value) {
      return usage_error(lv,
                         fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                     lirndb_core::utf8_lossy(*inline_value), arg_display(*def)));
    }
    // The empty text is a placeholder: convert yields true for a flag without reading it.
    return store(lv, def, "");
  }
  auto v = take_value(lv, def, inline_value);
  if (!v.ok()) return std::move(v).error();
  return store(lv, def, *v);
}

// Expects a token that starts with "--" and has more after it. The first "=" splits it, so a value
// may itself contain "=". In "--max-connections=16" the "=" is at index 17, which gives a name of
// 17 - 2 = 15 bytes and the value "16".
Parser::Step Parser::long_option(Level& lv, const std::string& tok) {
  const size_t eq = tok.find('=');
  const std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  std::optional<std::string> inline_value;
  if (eq != std::string::npos) inline_value = tok.substr(eq + 1);
  // Tested before the lookup, so a defined argument named "help" is never reached. "version" is
  // reserved only when the command has a version text; otherwise it is looked up like any other
  // name.
  if (name == "help") return help_exit(lv);
  if (name == "version" && !lv.cmd.version.empty()) return version_exit(lv);
  const ArgDef* def = lv.find([&](const ArgDef* a) { return a->long_name == name; });
  if (def == nullptr) {
    std::vector<std::string> names;
    for (const ArgDef* a : lv.visible) names.push_back(a->long_name);
    names.push_back("help");
    if (!lv.cmd.version.empty()) names.push_back("version");
    std::string msg =
        fmt::format("unexpected argument '--{}' found", lirndb_core::utf8_lossy(name));
    const std::string tip = suggest(name, names);
    if (!tip.empty()) msg += fmt::format("\n\n  tip: a similar argument exists: '--{}'", tip);
    return usage_error(lv, msg);
  }
  return apply(lv, def, inline_value);
}

Parser::Step Parser::short_options(Level& lv, const std::string& tok) {
  for (size_t j = 1; j < tok.size(); ++j) {
    const char c = tok[j];
    if (c == 'h') return help_exit(lv);
    if (c == 'V' && !lv.cmd.version.empty()) return version_exit(lv);
    const ArgDef* def = lv.find([&](const ArgDef* a) { return a->short_name == c; });
    if (def == nullptr) {
      // One byte may be just a part of a multi-byte character, hence the lossy conversion.
      return usage_error(lv, fmt::format("unexpected argument '-{}' found",
                                         lirndb_core::utf8_lossy(std::string(1, c))));
    }
    // A flag takes no value and may be followed by more flags; an option
    // takes the rest of the cluster (after an optional "=") or the next argument.
    if (def->kind == ValueKind::kFlag && !(j + 1 < tok.size() && tok[j + 1] == '=')) {
      if (auto e = store(lv, def, "")) return e;
      continue;
    }
    std::optional<std::string> inline_value;
    // For "-m16" the value starts at j + 1, for "-m=16" at j + 2, and both give "16". "-m=" gives
    // an empty value rather than none, so the next argument is not consumed. A flag gets here only
    // when "=" follows it, and apply then refuses the value.
    if (j + 1 < tok.size()) inline_value = tok.substr(tok[j + 1] == '=' ? j + 2 : j + 1);
    return apply(lv, def, inline_value);
  }
  return std::nullopt;
}

Parser::Step Parser::subcommand(Level& lv, const std::string& tok, bool dashdash) {
  const CommandDef& cmd = lv.cmd;
  if (dashdash || cmd.subcommands.empty() || lv.m.subcommand) {
    return usage_error(lv,
                       fmt::format("unexpected argument '{}' found", lirndb_core::utf8_lossy(tok)));
  }
  // What the subcommand inherits: the globals from above plus this command's own. These are
  // pointers into the command definitions, which must not change during the parse.
  std::vector<const ArgDef*> inherited = lv.globals;
  for (const ArgDef& a : cmd.args) {
    if (a.global) inherited.push_back(&a);
  }
  // Checked before the defined subcommands, so "help" always has this built-in meaning where a
  // command has subcommands.
  if (tok == "help") {
    // help [COMMAND]: the help of this command or of one subcommand.
    if (pos_ == args_.size()) return help_exit(lv);
    const std::string& target = args_[pos_++];
    for (const CommandDef& sub : cmd.subcommands) {
      if (sub.name == target && pos_ == args_.size()) {
        return ParseExit{0, render_help(sub, lv.path + " " + sub.name, copy_globals(inherited)),
                         true};
      }
    }
    return usage_error(
        lv, fmt::format("unrecognized subcommand '{}'", lirndb_core::utf8_lossy(target)));
  }
  const CommandDef* sub = nullptr;
  for (const CommandDef& s : cmd.subcommands) {
    if (s.name == tok) sub = &s;
  }
  if (sub == nullptr) {
    const std::vector<std::string> names = subcommand_names(cmd);
    std::string msg = fmt::format("unrecognized subcommand '{}'", lirndb_core::utf8_lossy(tok));
    const std::string tip = suggest(tok, names);
    if (!tip.empty()) msg += fmt::format("\n\n  tip: a similar subcommand exists: '{}'", tip);
    return usage_error(lv, msg);
  }
  // Global values given below this level are stored at the top level.
  ArgMatches* store_for_globals = lv.global_store != nullptr ? lv.global_store : &lv.m;
  // The nested level reads all remaining arguments or ends in an exit, so this level's loop finds
  // nothing more afterwards. The store pointer may refer to this level's own matches; it stays
  // valid because finish moves them out only after this call has returned.
  auto sub_matches = level(*sub, lv.path + " " + sub->name, inherited, store_for_globals);
  if (!sub_matches.ok()) return std::move(sub_matches).error();
  lv.m.subcommand_name = sub->name;
  lv.m.subcommand = std::make_shared<ArgMatches>(std::move(sub_matches).value());
  return std::nullopt;
}

lirndb_core::Expected<ArgMatches, ParseExit> Parser::finish(Level& lv) {
  const CommandDef& cmd = lv.cmd;
  if (cmd.subcommand_required && !lv.m.subcommand) {
    return usage_error(
        lv, fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                        lv.path, fmt::join(subcommand_names(cmd), ", ")));
  }
  std::vector<std::string> missing;
  for (const ArgDef& a : cmd.args) {
    // Looks at what was typed, before any default is filled in: a required argument must be given
    // even if it has a default. All missing ones are collected so that one message lists them
    // together.
    if (a.required && lv.seen.count(a.id) == 0) missing.push_back("  " + arg_display(a));
  }
  if (!missing.empty()) {
    return usage_error(lv, fmt::format("the following required arguments were not provided:\n{}",
                                       fmt::join(missing, "\n")));
  }
  for (const ArgDef& a : cmd.args) {
    // Asks for a stored value, not for an id seen here: a global given below the subcommand was
    // stored in the top level's matches without being seen there, and its default must not
    // overwrite it.
    if (lv.m.values.count(a.id) != 0) continue;
    if (a.kind == ValueKind::kFlag) {
      lv.m.values[a.id] = false;
    } else if (a.default_value) {
      auto v = convert(a, *a.default_value);
      // Defaults are converted only when needed, so a default that does not convert shows up as a
      // usage error on runs that leave the argument out.
      if (!v.ok()) return usage_error(lv, v.error());
      lv.m.values[a.id] = std::move(v).value();
    }
  }
  return std::move(lv.m);
}

lirndb_core::Expected<ArgMatches, ParseExit> Parser::level(
    const CommandDef& cmd, const std::string& path, const std::vector<const ArgDef*>& globals,
    ArgMatches* global_store) {
  Level lv{cmd, path, globals, global_store, {}, {}, {}};
  for (const ArgDef& a : cmd.args) lv.visible.push_back(&a);
  for (const ArgDef* g : globals) lv.visible.push_back(g);
  // Once "--" has been read, every later argument goes to subcommand, which refuses it. A lone
  // "--" at the end is accepted.
  bool dashdash = false;
  while (pos_ < args_.size()) {
    const std::string& tok = args_[pos_++];
    Step exit;
    if (!dashdash && tok == "--") {
      dashdash = true;
    } else if (!dashdash && tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
      // Tested before the short form, which would otherwise take "--name" as a cluster starting
      // with "-". A lone "-" matches neither and is treated as a subcommand name.
      exit = long_option(lv, tok);
    } else if (!dashdash && tok.size() > 1 && tok[0] == '-') {
      exit = short_options(lv, tok);
    } else {
      exit = subcommand(lv, tok, dashdash);
    }
    if (exit) return *std::move(exit);
  }
  return finish(lv);
}

}  // namespace

std::string bin_name(const CommandDef& root, std::span<const std::string> args) {
  if (args.empty() || args[0].empty()) return root.name;
  const std::string& p = args[0];
  const size_t slash = p.find_last_of('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  // A name ending in "/" leaves nothing after the slash and falls back to the root's name;
  // "/usr/bin/tool" gives "tool".
  return base.empty() ? root.name : lirndb_core::utf8_lossy(base);
}

lirndb_core::Expected<ArgMatches, ParseExit> parse_args(const CommandDef& root,
                                                        std::span<const std::string> args) {
  const std::string bin = bin_name(root, args);
  // Only the program name, or not even that: the help is shown in place of an error, yet still
  // with the status of a usage error.
  if (args.size() <= 1 && root.arg_required_else_help) {
    return ParseExit{2, render_help(root, bin, {}), false};
  }
  Parser p(args, bin);
  return p.level(root, bin, {}, nullptr);
}

std::string render_help(const CommandDef& cmd, const std::string& path,
                        const std::vector<ArgDef>& globals) {
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += usage_line(cmd, path) + "\n";
  if (!cmd.subcommands.empty()) {
    std::vector<HelpRow> rows;
    for (const CommandDef& s : cmd.subcommands) rows.push_back({s.name, s.about});
    rows.push_back({"help", kHelpSubcommandAbout});
    // Commands and options are rendered as separate tables, so each section has its own column
    // width.
    out += "\nCommands:\n" + render_rows(rows);
  }
  std::vector<HelpRow> rows;
  for (const ArgDef& a : cmd.args) rows.push_back(option_row(a));
  for (const ArgDef& a : globals) rows.push_back(option_row(a));
  rows.push_back({"-h, --help", "Print help"});
  if (!cmd.version.empty()) rows.push_back({"-V, --version", "Print version"});
  out += "\nOptions:\n" + render_rows(rows);
  // Added as it stands; a closing line break has to be part of the text.
  if (!cmd.after_help.empty()) out += "\n" + cmd.after_help;
  return out;
}

std::string render_usage_error(const CommandDef& cmd, const std::string& path,
                               const std::string& message) {
  // The message is passed as an argument, not as part of the format string, so braces typed by the
  // user are printed literally.
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                     usage_line(cmd, path));
}

// Compares bytes, so case counts. Equal bytes are paired if their positions are close enough, then
// the score averages three shares: the paired part of each text and the part of the pairs that is
// in order.
double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Half the longer length, less one. The sizes are unsigned, so a longest length of 1 needs the
  // separate case: 0 - 1 would wrap to a huge window.
  const size_t window =
      std::max(a.size(), b.size()) / 2 == 0 ? 0 : std::max(a.size(), b.size()) / 2 - 1;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t lo = i > window ? i - window : 0;
    const size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      // Each byte of b can be paired once; the first free one in the window is taken.
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  size_t j = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Walks the paired bytes of both texts in step. Both sides have the same number of pairs, so
    // the search for the next one in b stops before its end.
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // Two swapped bytes count as two mismatches, hence the halving. "hlep" against "help" pairs all
  // 4 bytes with 2 mismatches: (1 + 1 + 3/4) / 3 is about 0.92, enough for a suggestion.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

}  // namespace lirndb_tools

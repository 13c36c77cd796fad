// The command line: a table of argument lists and what each must yield.
#include "lirndb-tools/src/cli.h"

#include <gtest/gtest.h>

#include <functional>

namespace lirndb_bulk {
namespace {

using Args = std::vector<std::string>;

// One row of the table. The sign of status decides which of the other fields the loop reads: -1
// runs check on the parsed record and ignores expect, while 0 or 2 searches the parser's text for
// expect and ignores check.
struct Case {
  Args args;           // without the program name
  int status;          // -1: parses into a record
  std::string expect;  // a text the parser output must contain (status >= 0)
  // Null by default so that rows ending in a message can leave it out. The loop calls it without
  // testing it, so a row with status -1 must supply one: calling an empty std::function throws
  // std::bad_function_call.
  std::function<void(const Cli&)> check = nullptr;
};

// Also asserts which subcommand was parsed: std::get throws std::bad_variant_access when the
// record holds another one, which fails the test. The reference points into c and lives no longer
// than c.
const BuildIndex& build(const Cli& c) {
  return std::get<BuildIndex>(c.command);
}
const Query& query_of(const Cli& c) {
  return std::get<Query>(c.command);
}

TEST(CliTest, ArgumentTable) {
  // Only the input and output are given, so a row that appends options to this list still sees the
  // defaults of the rest.
  const Args bi = {"build-index", "-i", "a.npy", "-o", "a.idx"};
  // Takes base by value, so bi and q stay unchanged from row to row. The extra arguments go at the
  // end: with(bi, {"-v"}) puts the flag after the subcommand, and with({"-v"}, {"build-index",
  // ...}) puts it before.
  const auto with = [](Args base, std::initializer_list<std::string> more) {
    base.insert(base.end(), more);
    return base;
  };
  const Args q = {"query", "-i", "x.idx", "-q", "q.f32"};
  // 2^64 - 1, the largest count that fits in 64 bits; the next string is one more, the smallest
  // that must be refused as too large.
  const std::string max_u64 = "18446744073709551615";
  const std::string two_64 = "18446744073709551616";

  const Case cases[] = {
      {{}, 2, "Usage: lirndb-bulk [OPTIONS] <COMMAND>"},
      {{"-v"}, 2, "requires a subcommand"},
      {with({"-v"}, {"build-index", "-i", "a.npy", "-o", "a.idx"}), -1, "",
       [](const Cli& c) { EXPECT_TRUE(c.verbose); }},
      {with(bi, {"-v"}), -1, "", [](const Cli& c) { EXPECT_TRUE(c.verbose); }},
      {bi, -1, "",
       [](const Cli& c) {
         EXPECT_FALSE(c.verbose);
         const BuildIndex& b = build(c);
         EXPECT_EQ(b.input, "a.npy");
         EXPECT_EQ(b.output, "a.idx");
         // The default is also checked in the row for "help build-index", which looks for
         // "[default: 16]"; a new default has to change both.
         EXPECT_EQ(b.max_connections, 16u);
         EXPECT_EQ(b.ef_construction, 100u);
         EXPECT_EQ(b.batch_size, 1000u);
         EXPECT_EQ(b.threads, 0u);
         EXPECT_EQ(b.ordering, "none");
         EXPECT_FALSE(b.quiet || b.direct_read || b.prefault || b.telemetry);
         // Left out, these test as false: no default is filled in for them, unlike the numbers
         // above.
         EXPECT_FALSE(b.dimension || b.format || b.ids);
       }},
      {with(bi, {"-d",         "128",         "-f",           "xyz",
                 "--ids",      "i.u64",       "-m",           "8",
                 "-e",         "50",          "--batch-size", "0",
                 "-t",         "+4",          "--quiet",      "--direct-read",
                 "--prefault", "--telemetry", "--ordering",   "foo"}),
       -1, "",
       [](const Cli& c) {
         const BuildIndex& b = build(c);
         EXPECT_EQ(b.dimension, 128u);
         EXPECT_EQ(b.format, "xyz");
         EXPECT_EQ(b.ids, std::filesystem::path("i.u64"));
         EXPECT_EQ(b.max_connections, 8u);
         EXPECT_EQ(b.ef_construction, 50u);
         // Zero parses here although build-index later refuses it: range checks belong to the
         // commands, the parser only judges the digits.
         EXPECT_EQ(b.batch_size, 0u);
         EXPECT_EQ(b.threads, 4u);
         EXPECT_TRUE(b.quiet && b.direct_read && b.prefault && b.telemetry);
         EXPECT_EQ(b.ordering, "foo");
       }},
      {q, -1, "",
       [](const Cli& c) {
         EXPECT_EQ(query_of(c).k, 10u);
         // No default is put in for ef, so the command can tell that it was not given.
         EXPECT_FALSE(query_of(c).ef);
       }},
      {with(q, {"-k", "5", "-e", "64"}), -1, "",
       [](const Cli& c) {
         EXPECT_EQ(query_of(c).k, 5u);
         EXPECT_EQ(query_of(c).ef, 64u);
       }},
      {with(q, {"--k", "0"}), -1, "", [](const Cli& c) { EXPECT_EQ(query_of(c).k, 0u); }},
      {with(q, {"--k=7"}), -1, "", [](const Cli& c) { EXPECT_EQ(query_of(c).k, 7u); }},
      {with(q, {"-k", "010"}), -1, "", [](const Cli& c) { EXPECT_EQ(query_of(c).k, 10u); }},
      {with(q, {"-k", "+4"}), -1, "", [](const Cli& c) { EXPECT_EQ(query_of(c).k, 4u); }},
      {with(q, {"-k", max_u64}), -1, "",
       [](const Cli& c) { EXPECT_EQ(query_of(c).k, UINT64_MAX); }},
      // Numbers are strict: no sign, no fraction, no blanks, no other base, no overflow.
      {with(q, {"-k", "-1"}), 2, "--k <K>"},
      {with(q, {"--k=-1"}), 2, "invalid value '-1' for '--k <K>'"},
      {with(q, {"-k", "1.5"}), 2, "invalid value '1.5' for '--k <K>'"},
      {with(q, {"-k", ""}), 2, "invalid value '' for '--k <K>'"},
      {with(q, {"-k", two_64}), 2, "number too large"},
      {with(q, {"-k", "0x10"}), 2, "invalid digit"},
      {with(q, {"-k", " 5"}), 2, "invalid digit"},
      {with(q, {"-k", "+"}), 2, "invalid digit"},
      {with(q, {"-k"}), 2, "a value is required for '--k <K>'"},
      {with(q, {"-k", "1", "-k", "2"}), 2, "cannot be used multiple times"},
      // Texts pass unchanged; the commands judge them.
      {{"convert", "-i", "a", "-o", "b", "--to-format", "npy"},
       -1,
       "",
       [](const Cli& c) {
         const Convert& cv = std::get<Convert>(c.command);
         EXPECT_EQ(cv.to_format, "npy");
         EXPECT_FALSE(cv.from_format || cv.dimension);
       }},
      {{"convert", "-i", "a", "-o", "b", "--to-format", ""},
       -1,
       "",
       [](const Cli& c) { EXPECT_EQ(std::get<Convert>(c.command).to_format, ""); }},
      {{"convert", "-i", "a", "-o", "b"}, 2, "--to-format <TO_FORMAT>"},
      {with(bi, {"--format", "\xff\xfe"}), 2, "invalid UTF-8 in the value of '--format <FORMAT>'"},
      // Paths are taken byte for byte but must not be empty.
      {{"build-index", "-i", "\xff\xfe.npy", "-o", "a.idx"},
       -1,
       "",
       [](const Cli& c) { EXPECT_EQ(build(c).input.native(), "\xff\xfe.npy"); }},
      {{"build-index", "-i", "", "-o", "a.idx"}, 2, "--input <INPUT>"},
      {{"info", "-i", "x.idx"},
       -1,
       "",
       [](const Cli& c) { EXPECT_EQ(std::get<Info>(c.command).index, "x.idx"); }},
      {{"info", "-i", "x.idx", "-k", "5"}, 2, "unexpected argument '-k'"},
      {{"info"}, 2, "--index <INDEX>"},
      {{"biuld-index"}, 2, "a similar subcommand exists: 'build-index'"},
      {with(bi, {"--max-conections", "3"}), 2, "a similar argument exists: '--max-connections'"},
      {{"info", "-i", "x", "extra"}, 2, "unexpected argument 'extra'"},
      {{"help", "nope"}, 2, "unrecognized subcommand 'nope'"},
      // Help and version go to standard output with status 0.
      {{"--version"}, 0, "lirndb-bulk 2.0.4\n"},
      {{"info", "--version"}, 0, "2.0.4\n"},
      {{"-V"}, 0, "2.0.4\n"},
      {{"--help"}, 0, "LIRNDB_LOG"},
      {{"help"}, 0, "build-index"},
      {{"help", "build-index"}, 0, "[default: 16]"},
      {{"build-index", "-h"}, 0, "--verbose"},
  };
  for (const Case& c : cases) {
    // The parser expects the program name first. A full path is passed, yet the first row wants
    // "Usage: lirndb-bulk", so the directory must not show in the usage line.
    Args argv = {"/usr/local/bin/lirndb-bulk"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    // Brackets keep empty and blank arguments visible in a failure: "-k" with "" shows as [-k] [],
    // and with " 5" as [-k] [ 5].
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    auto parsed = Cli::try_parse(argv);
    if (c.status < 0) {
      // An ASSERT, since the record may not be read after a failed parse. It leaves the whole
      // test, so later rows do not run.
      ASSERT_TRUE(parsed.ok()) << parsed.error().text;
      c.check(*parsed);
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    const lirndb_tools::ParseExit& exit = parsed.error();
    EXPECT_EQ(exit.status, c.status);
    // Help and version arrive as parse errors too, with status 0; only those may go to standard
    // output, and usage errors must not.
    EXPECT_EQ(exit.to_stdout, c.status == 0);
    EXPECT_NE(exit.text.find(c.expect), std::string::npos) << exit.text;
  }
}

TEST(CliTest, HelpListsSubcommandsAndOptionsInDefinitionOrder) {
  auto root = Cli::try_parse(Args{"lirndb-bulk", "--help"});
  // A request for help yields no record, so it comes back through error() like a refusal.
  ASSERT_FALSE(root.ok());
  const std::string& text = root.error().text;
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the sentence without searching the rest.
  EXPECT_EQ(text.rfind("High-performance bulk operations for LirnDB vector indices", 0), 0u);
  size_t at = 0;
  for (const char* name : {"build-index", "query", "info", "convert", "help"}) {
    // The two spaces before and the one after pick out the entry in the list of subcommands rather
    // than the word inside a sentence. Searching from the previous match makes a name that stands
    // only earlier in the text come back as npos, which is how a wrong order shows.
    const size_t next = text.find(std::string("  ") + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  auto sub = Cli::try_parse(Args{"lirndb-bulk", "build-index", "--help"});
  ASSERT_FALSE(sub.ok());
  // Positions found in the root help mean nothing in this other text, so the search starts over.
  at = 0;
  for (const char* opt :
       {"--input", "--output", "--dimension", "--format", "--ids", "--max-connections",
        "--ef-construction", "--batch-size", "--threads", "--quiet", "--direct-read", "--prefault",
        "--telemetry", "--ordering", "--verbose"}) {
    const size_t next = sub.error().text.find(opt, at);
    // Must stop here on failure: npos carried into at would make the searches after it fail as
    // well and hide which option was out of place.
    ASSERT_NE(next, std::string::npos) << opt;
    at = next;
  }
}

}  // namespace
}  // namespace lirndb_bulk

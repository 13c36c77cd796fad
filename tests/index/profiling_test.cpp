// The profiler: statistics, the two outputs as golden texts, spans, and the
// first-use environment switches (in fresh processes, since that reading
// happens once per process).
#include "lirndb-index/src/profiling.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

namespace lirndb_index {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, which
// then fails as JSON in the callers that parse it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A path that a fresh-process child computes the same as its parent.
std::string temp_path(const std::string& name) {
  return std::string(LIRNDB_BINARY_DIR) + "/profiling_test_" + name;
}

// The values in each entry are count, total, self, min and max in nanoseconds, then items. Rows
// come out by falling total time, not by name, and names are padded by characters rather than
// bytes, so the two-byte letters in "größe" do not shift its columns.
TEST(ProfilingTest, SummaryGolden) {
  OpStatsMap ops;
  ops["insert_batch"] = {2, 8000000, 8000000, 3000000, 5000000, 10};
  ops["single"] = {1, 2000, 2000, 2000, 2000, 1};
  ops["größe"] = {4, 123456789, 100000000, 1000, 90000000, 4};
  // 40 bytes: cut to 27 and "...".
  ops["operation_name_of_exactly_forty_bytes_ab"] = {3, 1500000, 750000, 400000, 600000, 0};
  // Byte 27 falls inside "é": cut back to 26 bytes.
  ops["abcdefghijklmnopqrstuvwxyzé_tail"] = {1, 1000, 1000, 1000, 1000, 0};
  // The raw literal begins with a line break and ends with a blank line, and both are part of the
  // expected output. Total has two decimals and self one, so 1500000 ns shows as 1.50 and 750000
  // ns as 0.8, while 2000 ns rounds to 0.00.
  const char* expected = R"(
╔══════════════════════════════════════════════════════════════════════════╗
║                     LirnDB HNSW Profiling Summary                        ║
╠══════════════════════════════════════════════════════════════════════════╣
║ Total elapsed:  1234.50 ms                                              ║
╠════════════════════════════════╦═════════╦══════════╦══════════╦══════════╣
║ Operation                      ║  Count  ║ Total ms ║  Self ms ║ Items    ║
╠════════════════════════════════╬═════════╬══════════╬══════════╬══════════╣
║ größe                          ║       4 ║   123.46 ║   100.0 ║        4 ║
║ insert_batch                   ║       2 ║     8.00 ║     8.0 ║       10 ║
║ operation_name_of_exactly_f... ║       3 ║     1.50 ║     0.8 ║        0 ║
║ single                         ║       1 ║     0.00 ║     0.0 ║        1 ║
║ abcdefghijklmnopqrstuvwxyz...  ║       1 ║     0.00 ║     0.0 ║        0 ║
╚════════════════════════════════╩═════════╩══════════╩═════════╩══════════╝

)";
  EXPECT_EQ(format_summary(ops, 1234.5), expected);

  // With no operations the frame and headings are still printed, and 0.004 ms rounds to 0.00.
  const char* empty = R"(
╔══════════════════════════════════════════════════════════════════════════╗
║                     LirnDB HNSW Profiling Summary                        ║
╠══════════════════════════════════════════════════════════════════════════╣
║ Total elapsed:     0.00 ms                                              ║
╠════════════════════════════════╦═════════╦══════════╦══════════╦══════════╣
║ Operation                      ║  Count  ║ Total ms ║  Self ms ║ Items    ║
╠════════════════════════════════╬═════════╬══════════╬══════════╬══════════╣
╚════════════════════════════════╩═════════╩══════════╩═════════╩══════════╝

)";
  EXPECT_EQ(format_summary({}, 0.004), empty);
}

TEST(ProfilingTest, SummaryShowsTheFifteenLargestJsonAll) {
  OpStatsMap ops;
  // Totals grow with the number, so op1 is the smallest of the sixteen and the one that a limit of
  // fifteen drops.
  for (uint64_t i = 1; i <= 16; ++i)
    ops["op" + std::to_string(i)] = {1, i * 1000, i * 1000, i, i, 1};
  const std::string summary = format_summary(ops, 1);
  EXPECT_THAT(summary, HasSubstr("║ op16 "));
  EXPECT_THAT(summary, HasSubstr("║ op2 "));
  // The space after the name matters: without it "op1" would also match op10 to op16.
  EXPECT_THAT(summary, Not(HasSubstr("║ op1 ")));
  const nlohmann::json j = nlohmann::json::parse(format_profile_json(ops, nullptr, 1));
  EXPECT_EQ(j["operations"].size(), 16u);
}

// Covers key order, escaping and the optional fields. Keys are sorted as text, so "ThreadId(10)"
// comes before "ThreadId(2)". In these entries per_item_us appears only for the one with more than
// one item: 8000000 ns over 10 items is 800.00 us, and its mean over 2 calls is 4000.00 us.
TEST(ProfilingTest, ProfileJsonGolden) {
  OpStatsMap ops;
  ops["single"] = {1, 2000, 2000, 2000, 2000, 1};
  ops["insert_batch"] = {2, 8000000, 8000000, 3000000, 5000000, 10};
  PerThreadStats threads;
  threads["ThreadId(2)"]["single"] = ops["single"];
  threads["ThreadId(10)"]["tab\there \"q\""] = {1, 1000, 1000, 1000, 1000, 0};
  threads["ThreadId(10)"]["insert_batch"] = ops["insert_batch"];
  // The named delimiter is needed because keys such as "ThreadId(10)" contain a parenthesis
  // followed by a quote, which would end a plain raw literal.
  const char* expected = R"golden({
  "total_elapsed_ms": 1234.50,
  "operations": {
    "insert_batch": {
      "count": 2,
      "total_ms": 8.000,
      "self_ms": 8.000,
      "mean_us": 4000.00,
      "mean_self_us": 4000.00,
      "min_us": 3000.00,
      "max_us": 5000.00,
      "item_count": 10,
      "per_item_us": 800.00
    },
    "single": {
      "count": 1,
      "total_ms": 0.002,
      "self_ms": 0.002,
      "mean_us": 2.00,
      "mean_self_us": 2.00,
      "min_us": 2.00,
      "max_us": 2.00,
      "item_count": 1
    }
  }
,  "threads": {
    "ThreadId(10)": {
      "insert_batch": {
        "count": 2,
        "total_ms": 8.000,
        "self_ms": 8.000,
        "mean_us": 4000.00,
        "mean_self_us": 4000.00,
        "min_us": 3000.00,
        "max_us": 5000.00,
        "item_count": 10,
        "per_item_us": 800.00
      },
      "tab\there \"q\"": {
        "count": 1,
        "total_ms": 0.001,
        "self_ms": 0.001,
        "mean_us": 1.00,
        "mean_self_us": 1.00,
        "min_us": 1.00,
        "max_us": 1.00,
        "item_count": 0
      }
    },
    "ThreadId(2)": {
      "single": {
        "count": 1,
        "total_ms": 0.002,
        "self_ms": 0.002,
        "mean_us": 2.00,
        "mean_self_us": 2.00,
        "min_us": 2.00,
        "max_us": 2.00,
        "item_count": 1
      }
    }
  }
}
)golden";
  const std::string json = format_profile_json(ops, &threads, 1234.5);
  EXPECT_EQ(json, expected);
  // Parsing the text as well shows that the escaped tab and quotes decode back to the original
  // key, which a comparison of texts alone does not prove.
  const nlohmann::json j = nlohmann::json::parse(json);
  EXPECT_EQ(j["threads"]["ThreadId(10)"]["tab\there \"q\""]["count"], 1);

  // A null thread map leaves out the "threads" block altogether, and empty operations still give a
  // valid empty object.
  EXPECT_EQ(format_profile_json({}, nullptr, 0.004),
            "{\n  \"total_elapsed_ms\": 0.00,\n  \"operations\": {\n  }\n}\n");
}

// Two spans come from this thread and one from a second thread, so the merged entry must add
// across threads: total 5000000 + 3000000 + 7 = 8000007, self 5000000 + 1000000 + 7 = 6000007,
// items 10 + 0 + 1 = 11. The join makes sure the third span is in before the statistics are read.
TEST(ProfilingTest, CollectorSumsSpansPerNameAndPerThread) {
  ProfileCollector c(/*per_thread=*/true);
  c.record_span_with_count("op", 5000000, 5000000, 10);
  c.record_span_with_count("op", 3000000, 1000000, 0);
  std::thread([&] { c.record_span_with_count("op", 7, 7, 1); }).join();
  EXPECT_EQ(c.get_stats().at("op"), (OpStats{3, 8000007, 6000007, 7, 5000000, 11}));
  const PerThreadStats threads = c.get_per_thread_stats();
  ASSERT_EQ(threads.size(), 2u);
  for (const auto& [key, ops] : threads)
    EXPECT_THAT(key, ::testing::MatchesRegex("ThreadId\\([0-9]+\\)"));

  // Without the per-thread option the breakdown stays empty even after a span was recorded.
  ProfileCollector flat(/*per_thread=*/false);
  flat.record_span_with_count("op", 1, 1, 1);
  EXPECT_TRUE(flat.get_per_thread_stats().empty());
}

// These tests use the process-wide switch; they leave it off.
class ProfilingSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { set_profiling_enabled(true); }
  void TearDown() override { set_profiling_enabled(false); }
  // Returns zeros for a name that was never recorded, so a test can check for absence through
  // count 0. The collector is shared by the whole process and SetUp does not clear it, so each
  // test needs span names of its own for its exact counts to hold.
  static OpStats stats(const std::string& name) {
    const OpStatsMap ops = profile_collector().get_stats();
    auto it = ops.find(name);
    return it == ops.end() ? OpStats{} : it->second;
  }
};

// The outer span covers both sleeps, at least 2 + 1 = 3 ms, and the inner one at least 1 ms. Only
// lower bounds are checked on the clock, since a sleep may run long; the relation between the two
// spans is exact.
TEST_F(ProfilingSwitchTest, NestedSpanTimeIsTakenOutOfSelfTime) {
  Timer outer = Timer::start("nest.outer");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Timer inner = Timer::start("nest.inner");
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The inner span closes first, while the outer is still open, so its time can be charged to the
  // outer before the outer's self time is worked out.
  std::move(inner).stop_with_count(5);
  std::move(outer).stop_with_count(1);
  const OpStats o = stats("nest.outer");
  const OpStats i = stats("nest.inner");
  ASSERT_EQ(o.count, 1u);
  ASSERT_EQ(i.count, 1u);
  EXPECT_GE(i.total_ns, 1000000u);
  EXPECT_EQ(i.self_ns, i.total_ns);
  EXPECT_EQ(i.item_count, 5u);
  EXPECT_GE(o.total_ns, 3000000u);
  EXPECT_EQ(o.self_ns, o.total_ns - i.total_ns);
}

// The switch counts when a span stops, not only when it starts: this one begins while profiling is
// on and ends while it is off, and must leave no entry.
TEST_F(ProfilingSwitchTest, SwitchOffRecordsNothing) {
  Timer t = Timer::start("off.span");
  set_profiling_enabled(false);
  std::move(t).stop_with_count(1);
  record_host_span("off.host", 10, 1);
  set_profiling_enabled(true);
  EXPECT_EQ(stats("off.span").count, 0u);
  EXPECT_EQ(stats("off.host").count, 0u);
  // The span pushed while on is still open; closing a span of the same name
  // pops it as usual.
  Timer again = Timer::start("off.span");
  std::move(again).stop_with_count(1);
  EXPECT_EQ(stats("off.span").count, 1u);
}

// A host span arrives with its duration already measured, so a single one has the same value for
// total, self, min and max.
TEST_F(ProfilingSwitchTest, HostSpans) {
  record_host_span("host.n", 2000, 4);
  EXPECT_EQ(stats("host.n"), (OpStats{1, 2000, 2000, 2000, 2000, 4}));
  // A null name must simply return, and the bytes ff fe, which are not valid UTF-8, must not
  // become an entry.
  record_host_span(nullptr, 5, 5);
  record_host_span("host.\xff\xfe", 5, 5);
  for (const auto& [name, s] : profile_collector().get_stats()) {
    EXPECT_NE(name, "host.\xff\xfe");
  }
  // A host span leaves an open span's self time alone.
  Timer t = Timer::start("host.outer");
  // The claimed second is far longer than the open span really runs. If it were charged to that
  // span as a nested one, self time would no longer equal total.
  record_host_span("host.inside", 1000000000, 1);
  std::move(t).stop_with_count(1);
  const OpStats o = stats("host.outer");
  EXPECT_EQ(o.self_ns, o.total_ns);
  EXPECT_LT(o.total_ns, 1000000000u);
}

// The variable is read again on each call, so the path follows every change made here. An empty
// value is kept as an empty path and differs from an unset one, while a value that is not valid
// UTF-8 falls back to the default.
TEST(ProfilingEnvTest, ProfilePath) {
  ::unsetenv("LIRNDB_PROFILE_FILE");
  EXPECT_EQ(get_profile_path(), "/tmp/lirndb_profile.json");
  ::setenv("LIRNDB_PROFILE_FILE", "", 1);
  EXPECT_EQ(get_profile_path(), "");
  ::setenv("LIRNDB_PROFILE_FILE", "/x/\xc3", 1);  // cut inside a character
  EXPECT_EQ(get_profile_path(), "/tmp/lirndb_profile.json");
  ::setenv("LIRNDB_PROFILE_FILE", "/x/p.json", 1);
  EXPECT_EQ(get_profile_path(), "/x/p.json");
  ::unsetenv("LIRNDB_PROFILE_FILE");
}

// Fresh-process tests run their body in a newly started copy of this test
// binary (gtest's "threadsafe" death-test style), where the profiler has not
// been used yet. The child re-runs the test from its start, so only setup
// guarded by !in_child() may come before.
bool in_child() {
  // The style is set before the question because gtest answers it according to the style in force,
  // and callers ask before in_fresh_process has set it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return ::testing::internal::InDeathTestChild();
}

// `body` returns what went wrong, or "". A distinct exit code proves that the
// child really ran it.
constexpr int kBodyPassed = 42;
// Runs body in the child and checks only the exit code in the parent; the empty pattern accepts
// whatever is on stderr, which is where the reason for a failure goes. Leaving through _Exit skips
// exit handlers and static destructors, and no code after this call runs in the child that
// executed the body, so cleanup placed there belongs to the parent.
void in_fresh_process(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string why = body();
        std::fputs(why.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(why.empty() ? kBodyPassed : 1);
      },
      ::testing::ExitedWithCode(kBodyPassed), "");
}

// Holds back what f writes to stderr and returns it. Calls must not be nested, as gtest allows one
// stderr capture at a time.
std::string captured_stderr_of(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(ProfilingFreshTest, EnvOnPrintsTheNoticeOnceAndRecords) {
  in_fresh_process([] {
    ::setenv("LIRNDB_PROFILING", "1", 1);
    ::setenv("LIRNDB_PROFILE_FILE", "/x/p.json", 1);
    // The variables are already set here because the first Timer::start is what reads the switch.
    // Comparing the whole text shows that the second span prints nothing more.
    const std::string err = captured_stderr_of([] {
      Timer::start("a").stop_with_count(1);
      Timer::start("a").stop_with_count(1);
    });
    // The lambda's return type is deduced, so every return has to be a std::string; a bare literal
    // beside this one would not compile.
    if (err != "[LIRNDB] Profiling enabled. Output: /x/p.json\n") return "stderr: " + err;
    if (profile_collector().get_stats().at("a").count != 2) return std::string("not recorded");
    return std::string();
  });
}

// The value "yes" does not switch profiling on. A span, a host span and a dump must then all stay
// silent, without even an empty summary.
TEST(ProfilingFreshTest, EnvYesIsOff) {
  in_fresh_process([] {
    ::setenv("LIRNDB_PROFILING", "yes", 1);
    const std::string err = captured_stderr_of([] {
      Timer::start("a").stop_with_count(1);
      record_host_span("b", 1, 1);
      dump_profile();
    });
    if (!err.empty()) return "stderr: " + err;
    if (profiling_enabled()) return std::string("switch on");
    return std::string();
  });
}

TEST(ProfilingFreshTest, HostSwitchBeforeFirstUseWins) {
  in_fresh_process([] {
    ::setenv("LIRNDB_PROFILING", "true", 1);
    // The host's choice comes before anything has read the environment. The first span afterwards
    // must not let the variable override it, nor print the notice.
    set_profiling_enabled(false);
    const std::string err = captured_stderr_of([] { Timer::start("a").stop_with_count(1); });
    if (!err.empty()) return "stderr: " + err;
    if (profiling_enabled()) return std::string("a disable before first use was lost");
    return std::string();
  });
  // The opposite direction needs a process of its own, because the switch in the first one is
  // already settled.
  in_fresh_process([] {
    ::unsetenv("LIRNDB_PROFILING");
    set_profiling_enabled(true);
    if (!profiling_enabled()) return std::string("an enable before first use was lost");
    return std::string();
  });
}

TEST(ProfilingFreshTest, DumpPrintsTheSummaryAndWritesThePerThreadProfile) {
  // The parent needs the path too, to remove the file that the child writes.
  const std::string path = temp_path("dump.json");
  in_fresh_process([path] {
    ::setenv("LIRNDB_PROFILING", "1", 1);
    ::setenv("LIRNDB_PROFILING_PER_THREAD", "TRUE", 1);
    ::setenv("LIRNDB_PROFILE_FILE", path.c_str(), 1);
    std::string err = captured_stderr_of([] {
      record_host_span("main.op", 2000, 4);
      // The worker is joined before the dump so that its span is included; with the main thread's
      // span that makes the two thread entries checked below.
      std::thread([] { record_host_span("worker.op", 3000, 1); }).join();
      dump_profile();
    });
    if (err.find("LirnDB HNSW Profiling Summary") == std::string::npos) return "no summary: " + err;
    if (err.find("[LIRNDB] Profile written to: " + path + "\n") == std::string::npos) {
      return "no notice: " + err;
    }
    const nlohmann::json j = nlohmann::json::parse(read_file(path));
    if (j["operations"]["main.op"]["item_count"] != 4) return "bad profile: " + j.dump();
    if (j["threads"].size() != 2) return "bad threads: " + j.dump();
    return std::string();
  });
  // Reached in the parent only, after the child has read and checked the file.
  std::filesystem::remove(path);
}

// The directory does not exist, so the file cannot be created. The dump must still print its
// summary and must not claim that a profile was written.
TEST(ProfilingFreshTest, UnwritablePathPrintsOnlyTheSummary) {
  in_fresh_process([] {
    ::setenv("LIRNDB_PROFILE_FILE", "/nonexistent-dir/p.json", 1);
    set_profiling_enabled(true);
    std::string err = captured_stderr_of([] {
      record_host_span("op", 1, 1);
      dump_profile();
    });
    if (err.find("LirnDB HNSW Profiling Summary") == std::string::npos) return "no summary: " + err;
    if (err.find("written") != std::string::npos) return "notice printed: " + err;
    return std::string();
  });
}

// The default path lies in the shared /tmp directory, so the test puts a symlink there to a target
// that does not exist. A dump that followed the link would create the target, and its absence
// afterwards is the proof.
TEST(ProfilingFreshTest, DefaultPathIsNotFollowedThroughASymlink) {
  const std::string def = "/tmp/lirndb_profile.json";
  const std::string target = temp_path("symlink_target");
  if (!in_child()) {  // the child finds the link in place
    struct stat st;
    // lstat looks at the link itself, so even a dangling symlink counts as existing and is left
    // alone.
    if (::lstat(def.c_str(), &st) == 0) GTEST_SKIP() << def << " exists; not touching it";
    // A target left by an earlier run would make the final check fail for the wrong reason.
    std::filesystem::remove(target);
    ASSERT_EQ(::symlink(target.c_str(), def.c_str()), 0);
  }
  in_fresh_process([] {
    ::unsetenv("LIRNDB_PROFILE_FILE");
    set_profiling_enabled(true);
    std::string err = captured_stderr_of([] {
      record_host_span("op", 1, 1);
      dump_profile();
    });
    if (err.find("written") != std::string::npos) return "wrote through the link: " + err;
    return std::string();
  });
  EXPECT_FALSE(std::filesystem::exists(target));
  // This removes the link, not what it points to. If it stayed, the next run would find the path
  // taken and skip.
  std::filesystem::remove(def);
}

// A dump replaces a regular file whole, and reaches nothing through a link
// at the path: a symlink or a second hard link to another file leaves that
// file as it was.
TEST(ProfilingFreshTest, ProfileIsNeverWrittenThroughALink) {
  const std::string target = temp_path("link_target");
  const std::string precious = "precious contents, longer than nothing\n";
  struct Case {
    std::string path;
    std::string link;  // "symlink", "hardlink", or "" for a plain longer file
  };
  const Case cases[] = {
      {temp_path("symlinked.json"), "symlink"},
      {temp_path("hardlinked.json"), "hardlink"},
      {temp_path("plain.json"), ""},
  };
  if (!in_child()) {
    for (const Case& c : cases) {
      std::filesystem::remove(c.path);
      if (c.link.empty()) {
        // The old content is far longer than the new profile, so overwriting it without shortening
        // would leave trailing x characters that break the JSON.
        std::ofstream(c.path) << std::string(100000, 'x');
        continue;
      }
      // The target is filled again for each link case. The temporary stream closes at the end of
      // the statement, so the contents are in the file before the link is made.
      std::ofstream(target, std::ios::trunc) << precious;
      // The two kinds need separate cases: a hard link looks like any regular file when opened, so
      // refusing symlinks alone would not protect the target.
      const int rc = c.link == "symlink" ? ::symlink(target.c_str(), c.path.c_str())
                                         : ::link(target.c_str(), c.path.c_str());
      ASSERT_EQ(rc, 0) << c.path;
    }
  }
  in_fresh_process([cases] {
    set_profiling_enabled(true);
    record_host_span("op", 1, 1);
    // One process can serve all the cases because the path is looked up at each dump, unlike the
    // switch.
    for (const Case& c : cases) {
      ::setenv("LIRNDB_PROFILE_FILE", c.path.c_str(), 1);
      const std::string err = captured_stderr_of([] { dump_profile(); });
      const bool written = err.find("Profile written") != std::string::npos;
      // The notice must appear exactly when the path is the plain file: a link with a notice
      // fails, and so does the plain file without one.
      if (written != c.link.empty()) return c.path + ": " + err;
    }
    return std::string();
  });
  EXPECT_EQ(read_file(target), precious);
  // Index 2 is the plain file. The last argument turns exceptions off, so malformed text comes
  // back as a discarded value for the next check to report.
  const nlohmann::json j = nlohmann::json::parse(read_file(cases[2].path), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "the longer file was not replaced whole";
  for (const Case& c : cases) std::filesystem::remove(c.path);
  std::filesystem::remove(target);
}

// The profile goes to a regular file only: a FIFO (with or without a reader)
// or a device at the path is not written, and a FIFO without a reader does
// not block the dump. The child is killed after 20 s, so a blocked dump
// fails the test instead of hanging it.
TEST(ProfilingFreshTest, ProfileIsWrittenOnlyToARegularFile) {
  const std::string fifo = temp_path("fifo");
  struct Case {
    std::string path;
    bool reader;
  };
  const Case cases[] = {{fifo, false}, {fifo, true}, {"/dev/null", false}};
  // Each case gets its own child. A child runs this loop from the start too, but gtest executes
  // the body only for the case it was started for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.reader ? " with a reader" : ""));
    if (!in_child()) {
      // mkfifo fails on an existing path, so the FIFO of the previous case goes first. The child
      // skips this and uses the one its parent made.
      std::filesystem::remove(fifo);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    in_fresh_process([c] {
      ::alarm(20);
      int reader = -1;
      // O_NONBLOCK lets the read end open at once although there is no writer. With a reader in
      // place, opening the FIFO for writing would succeed, so this case cannot pass merely because
      // the open failed.
      if (c.reader) reader = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK);
      ::setenv("LIRNDB_PROFILE_FILE", c.path.c_str(), 1);
      set_profiling_enabled(true);
      std::string err = captured_stderr_of([] {
        record_host_span("op", 1, 1);
        dump_profile();
      });
      if (err.find("LirnDB HNSW Profiling Summary") == std::string::npos) {
        return "no summary: " + err;
      }
      if (err.find("written") != std::string::npos) return "notice printed: " + err;
      if (reader >= 0) {
        char b;
        // Written bytes would stay in the pipe while this descriptor is open, so a read after the
        // dump would find them. Zero or an error means that nothing arrived.
        if (::read(reader, &b, 1) > 0) return std::string("the FIFO was written");
        ::close(reader);
      }
      return std::string();
    });
  }
  // Clears the FIFO made for the last case, which exists even though that case dumps to /dev/null.
  std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace lirndb_index

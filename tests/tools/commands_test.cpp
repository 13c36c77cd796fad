// build-index, query, info and convert as the program runs them.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lirndb-tools/src/commands.h"
#include "lirndb-tools/src/snapshot.h"
#include "tools/support/files.h"
#include "tools/support/run.h"
#include "tools/support/snapshot_records.h"

namespace {

using lirndb_tools_test::f32_bytes;
using lirndb_tools_test::first_result_id;
using lirndb_tools_test::run_shell;
using lirndb_tools_test::RunResult;
using lirndb_tools_test::slurp;
using lirndb_tools_test::TempDir;

std::string u64_bytes(std::initializer_list<uint64_t> ids) {
  std::string out;
  for (uint64_t v : ids)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

lirndb_tools::IndexSnapshot two_nodes() {
  lirndb_tools::IndexSnapshot s;
  s.config.metric = 1;
  s.config.precision = 0;
  s.dimension = 2;
  s.nodes.push_back({7, {0, 0}, {{12345678901234}}, 0});
  s.nodes.push_back({12345678901234, {3, 4}, {{7}}, 0});
  s.entry_point = 7;
  return s;
}

TEST(ConvertCommand, ByteExactWithSidecar) {
  TempDir dir;
  const std::string npy = lirndb_tools_test::random_npy(1000, 128, 3);
  dir.write("in.npy", npy);
  RunResult r = run_shell(dir, "$BULK convert -i in.npy -o out.f32 --to-format RAW");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.err,
      "Reading \"in.npy\"...\n  1000 vectors × 128 dimensions\nWrote raw f32 to \"out.f32\"\n");
  EXPECT_EQ(slurp(dir.path() / "out.f32"), npy.substr(npy.size() - 1000 * 128 * 4));
  EXPECT_EQ(slurp(dir.path() / "out.json"),
            "{\n  \"n\": 1000,\n  \"dim\": 128,\n  \"metric\": null\n}");

  // A raw input of whole vectors is copied as it is; one with bytes past the
  // last whole vector is refused, not cut.
  dir.write("in.bin", f32_bytes({1, 2, 3, 4}));
  r = run_shell(dir, "$BULK convert -i in.bin -o out -d 2 --to-format f32");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir.path() / "out"), f32_bytes({1, 2, 3, 4}));
  EXPECT_EQ(slurp(dir.path() / "out.json"), "{\n  \"n\": 2,\n  \"dim\": 2,\n  \"metric\": null\n}");
  dir.write("part.bin", f32_bytes({1, 2, 3, 4, 5}));
  r = run_shell(dir, "$BULK convert -i part.bin -o part.f32 -d 2 --to-format f32");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File contains 5 floats, not divisible by dimension 2"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "part.f32"));

  EXPECT_EQ(lirndb_bulk::sidecar_path("out.tar.gz"), "out.tar.json");
  EXPECT_EQ(lirndb_bulk::sidecar_path("dir/out"), "dir/out.json");
}

TEST(ConvertCommand, Refusals) {
  TempDir dir;
  const std::string raw = f32_bytes({1, 2, 3, 4});
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"-i v.f32 -o ./v.f32", "Error: Output \"./v.f32\" is the input file\n"},
      {"-i v.f32 -o side.json", "Error: Sidecar path \"side.json\" is the output file\n"},
      {"-i v.json --from-format raw -o v.f32",
       "Error: Sidecar path \"v.json\" is the input file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    dir.write("v.f32", raw);
    dir.write("v.json", raw);
    RunResult r = run_shell(dir, std::string("$BULK convert -d 2 --to-format raw ") + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir.path() / "v.f32"), raw);
    EXPECT_EQ(slurp(dir.path() / "v.json"), raw);
  }
  // An unknown output format fails after the input has been reported.
  RunResult r = run_shell(dir, "$BULK convert -i v.f32 -d 2 -o x --to-format csv");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Reading \"v.f32\"...\n  2 vectors × 2 dimensions\nError: Unsupported output format: "
            "csv\n");
}

// The data file and its sidecar replace the earlier pair whole or not at
// all: a write that fails (here past the file size limit, as on a full
// disk) leaves both as they were and no other file beside them.
TEST(ConvertCommand, FailedWriteLeavesTheEarlierOutputs) {
  TempDir dir;
  dir.write("small.npy", lirndb_tools_test::random_npy(3, 4, 1));
  dir.write("large.npy", lirndb_tools_test::random_npy(20000, 16, 2));
  ASSERT_EQ(run_shell(dir, "$BULK convert -i small.npy -o out.f32 --to-format raw").status, 0);
  const std::string data = slurp(dir.path() / "out.f32");
  const std::string sidecar = slurp(dir.path() / "out.json");
  ASSERT_EQ(data.size(), 3u * 4 * 4);
  const auto listing = run_shell(dir, "ls -a").out;
  // An ignored SIGXFSZ makes the write past the limit fail with EFBIG.
  RunResult r = run_shell(
      dir, "trap '' XFSZ; ulimit -f 200 && $BULK convert -i large.npy -o out.f32 --to-format raw");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  20000 vectors × 16 dimensions\nError: Failed to write file \"out.f32\": "
                       "File too large (os error 27)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(slurp(dir.path() / "out.f32") == data);  // compared, not printed
  EXPECT_EQ(slurp(dir.path() / "out.json"), sidecar);
  EXPECT_EQ(run_shell(dir, "ls -a").out, listing);
  // Without the limit the pair is replaced.
  ASSERT_EQ(run_shell(dir, "$BULK convert -i large.npy -o out.f32 --to-format raw").status, 0);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "out.f32"), 20000u * 16 * 4);
  EXPECT_EQ(slurp(dir.path() / "out.json"),
            "{\n  \"n\": 20000,\n  \"dim\": 16,\n  \"metric\": null\n}");
}

// A terminating signal at any point from the data's rename to the last sync
// of their directory: the process dies of it, and the pair in place is the
// earlier one or the new one, never one of each, with no other file beside
// it. The signal is raised by a preloaded library at each step in turn
// (point 0 on entry to the first rename, then after each rename, link and
// sync), until a step number that the program no longer reaches.
TEST(ConvertCommand, SignalWhilePublishingLeavesOnePair) {
  TempDir dir;
  dir.write("in.npy", lirndb_tools_test::random_npy(5, 4, 2));
  ASSERT_EQ(run_shell(dir, "$BULK convert -i in.npy -o new.f32 --to-format raw").status, 0);
  const std::string new_data = slurp(dir.path() / "new.f32");
  const std::string new_sidecar = slurp(dir.path() / "new.json");
  const std::string old_data = f32_bytes({1, 2, 3, 4});
  const std::string old_sidecar = lirndb_bulk::sidecar_text(1, 4);
  struct Case {
    const char* name;
    int sig;
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const Case& c : cases) {
    int signalled = 0;  // runs that died of the signal
    for (int step = 0; step < 20; ++step) {
      SCOPED_TRACE(std::string(c.name) + " at step " + std::to_string(step));
      dir.write("out.f32", old_data);
      dir.write("out.json", old_sidecar);
      const std::vector<std::string> before = listing();
      const RunResult r =
          run_shell(dir,
                    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "
                    "LD_PRELOAD='" LIRNDB_SIGNAL_AT_STEP "' LIRNDB_TEST_SIGNAL=" +
                        std::to_string(c.sig) + " LIRNDB_TEST_SIGNAL_STEP=" + std::to_string(step) +
                        " $BULK convert -i in.npy -o out.f32 --to-format raw");
      const std::string data = slurp(dir.path() / "out.f32");
      const std::string sidecar = slurp(dir.path() / "out.json");
      const bool old_pair = data == old_data && sidecar == old_sidecar;
      const bool new_pair = data == new_data && sidecar == new_sidecar;
      EXPECT_TRUE(old_pair || new_pair)
          << data.size() << "-byte data beside the sidecar " << sidecar << "\n"
          << r.err;
      EXPECT_EQ(listing(), before);
      if (r.status == 0) break;  // the program took fewer steps
      EXPECT_EQ(r.status, 128 + c.sig) << r.err;
      ++signalled;
    }
    // Entry to the data's rename; the rename, the directory's sync; the
    // sidecar's sync, rename and the directory's sync (and its link to a
    // temporary name first, where the file system has unnamed files).
    EXPECT_GE(signalled, 6);
  }
}

TEST(InfoAndQueryCommands, Output) {
  TempDir dir;
  ASSERT_EQ(lirndb_tools_test::write_snapshot_file(dir.path() / "two.idx", two_nodes()),
            std::nullopt);
  RunResult r = run_shell(dir, "$BULK info -i two.idx");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rule = [] {
    std::string s;
    for (int i = 0; i < 62; ++i) s += "═";
    return s;
  }();
  const double mb =
      static_cast<double>(std::filesystem::file_size(dir.path() / "two.idx")) / 1024 / 1024;
  char size_line[64];
  std::snprintf(size_line, sizeof size_line, "║  File Size:     %10.1f MB\n", mb);
  EXPECT_EQ(r.err, "Loading index from \"two.idx\"...\n\n╔" + rule + "╗\n║" + std::string(21, ' ') +
                       "INDEX INFORMATION" + std::string(24, ' ') + "║\n╠" + rule +
                       "╣\n║  File:          \"two.idx\"\n"
                       "║  Vectors:                  2\n"
                       "║  Dimension:                2\n"
                       "║  Max Layer:                0\n"
                       "║  Avg Connections:        1.0\n" +
                       size_line + "╚" + rule + "╝\n");

  dir.write("q.f32", f32_bytes({3, 3.5f}));
  r = run_shell(dir, "$BULK query -i two.idx -q q.f32 -k 5");
  ASSERT_EQ(r.status, 0) << r.err;
  // Everything but the time of the search is fixed.
  const std::string head =
      "Loading index from \"two.idx\"...\nLoaded: 2 vectors, dimension 2\n"
      "Searching for 5 neighbors...\n\nResults (in ";
  const std::string tail =
      "ms):\n"
      "   1. ID: 12345678901234  Distance: 0.500000\n"
      "   2. ID:            7  Distance: 4.609772\n";
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  ASSERT_GT(r.err.size(), head.size() + tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  const std::string ms = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
  EXPECT_EQ(ms.find_first_not_of("0123456789."), std::string::npos) << ms;
  EXPECT_EQ(ms.size() - ms.find('.'), 3u) << ms;

  r = run_shell(dir, "$BULK query -i two.idx -q q.f32 -k 0");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("ms):\n"), std::string::npos);
  EXPECT_EQ(r.err.find("ID:"), std::string::npos);

  dir.write("long.f32", f32_bytes({3, 3.5f}) + "x");
  r = run_shell(dir, "$BULK query -i two.idx -q long.f32");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Query size mismatch: expected 8 bytes (2 dim), got 9\n"),
            std::string::npos);
  EXPECT_EQ(r.err.find("Searching"), std::string::npos);
}

TEST(BuildIndexCommand, SmallBuildWithIdsAndOrdering) {
  TempDir dir;
  const uint64_t n = 1500, dim = 16;
  const std::string npy = lirndb_tools_test::random_npy(n, dim, 5);
  dir.write("v.npy", npy);
  std::string ids;
  for (uint64_t i = 0; i < n; ++i) ids += u64_bytes({1'000'000 + 7 * i});
  dir.write("ids.bin", ids);
  RunResult r = run_shell(dir,
                          "$BULK build-index -i v.npy -o v.idx --ids ids.bin --ordering KMEANS "
                          "--batch-size 400 --threads 2");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* want :
       {"LirnDB Bulk Index Builder", "Loading vectors from \"v.npy\"...\n  Vectors:   1500\n",
        "Computing locality-aware ordering...\n  Strategy: CoarseKMeans { k: 38 }\n",
        "Loading IDs from \"ids.bin\"...\nBuilding HNSW index...\n", "  Threads:        2\n",
        "Done [", "Saving index to \"v.idx\"...\nSaved ", "Build Summary"}) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
  for (uint64_t row : {0u, 777u, 1499u}) {
    dir.write("q.f32", lirndb_tools_test::npy_row(npy, dim, row));
    RunResult q = run_shell(dir, "$BULK query -i v.idx -q q.f32 -k 3");
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(first_result_id(q.err), std::to_string(1'000'000 + 7 * row)) << q.err;
  }

  // --quiet: no banner and no bar, the rest stays.
  r = run_shell(dir, "$BULK build-index -i v.npy -o q.idx --quiet --prefault");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("LirnDB Bulk Index Builder"), std::string::npos);
  EXPECT_EQ(r.err.find("[residency]"), std::string::npos);
  EXPECT_EQ(r.err.find("Inserting"), std::string::npos);
  EXPECT_NE(r.err.find("Prefaulting memory region (--prefault)...\n  Vectors:   1500\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Build Summary"), std::string::npos);
}

// The build lets go of input rows the index has taken, batch by batch, with
// batches that end inside a page; every row must still be found as itself,
// whether the rows are read in the mapping (raw file, aligned .npy) or from
// the copy a misaligned .npy is read into.
TEST(BuildIndexCommand, EveryRowSurvivesBatchesThatEndInsideAPage) {
  const uint64_t n = 1500, dim = 16;
  const std::string npy = lirndb_tools_test::random_npy(n, dim, 11);
  const size_t header_len =
      static_cast<unsigned char>(npy[8]) | (static_cast<unsigned char>(npy[9]) << 8);
  const std::string header = npy.substr(10, header_len), data = npy.substr(10 + header_len);
  // Two more spaces put the data at an offset that is not a multiple of 4.
  const std::string odd =
      lirndb_tools_test::npy_bytes(1, header.substr(0, header.size() - 1) + "  \n", data);
  ASSERT_NE((10 + header_len + 2) % 4, 0u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* args;
  };
  for (const Case& c :
       {Case{"v.npy", npy, ""}, Case{"v.npy", odd, ""}, Case{"v.f32", data, " --dimension 16"}}) {
    TempDir dir;
    dir.write(c.name, c.bytes);
    RunResult r = run_shell(dir, std::string("$BULK build-index -i ") + c.name +
                                     " -o v.idx --batch-size 37 --threads 2 --quiet" + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (uint64_t row : {0u, 36u, 37u, 700u, 1499u}) {
      dir.write("q.f32", data.substr(row * dim * 4, dim * 4));
      RunResult q = run_shell(dir, "$BULK query -i v.idx -q q.f32 -k 1");
      ASSERT_EQ(q.status, 0) << q.err;
      EXPECT_EQ(first_result_id(q.err), std::to_string(row)) << c.name << c.args << "\n" << q.err;
    }
  }
}

TEST(BuildIndexCommand, GuardrailsTelemetryAndOrderingWithoutIds) {
  TempDir dir;
  const uint64_t n = 600, dim = 8;
  const std::string npy = lirndb_tools_test::random_npy(n, dim, 9);
  dir.write("v.npy", npy);
  RunResult r = run_shell(dir,
                          "LIRNDB_BATCH_SAFE_MODE=TRUE LIRNDB_DEBUG_INSERT= $BULK build-index "
                          "-i v.npy -o v.idx --ordering rp --telemetry --batch-size 100");
  ASSERT_EQ(r.status, 0) << r.err;
  auto count = [&](const std::string& what) {
    size_t c = 0;
    for (size_t at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1)) ++c;
    return c;
  };
  EXPECT_EQ(count("WARNING: LIRNDB_BATCH_SAFE_MODE=1 is active"), 1u);
  EXPECT_LT(r.err.find("WARNING: LIRNDB_BATCH_SAFE_MODE"),
            r.err.find("  Safe mode: ENABLED (slower but guaranteed correct)\n"));
  EXPECT_EQ(count("[lirndb-perf] Insert path: insert_batch_contiguous | batch=100 | dim=8\n"), 1u);
  EXPECT_NE(r.err.find("Telemetry enabled (--telemetry): capturing page fault stats...\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Page Fault Telemetry: HNSW Build"), std::string::npos);
  EXPECT_NE(r.err.find("  Strategy: RandomProjection\n"), std::string::npos);
  EXPECT_NE(r.err.find("Note: LIRNDB_BATCH_SAFE_MODE was active during this build."),
            std::string::npos);
  // Without an id file the ids are the input row numbers, not the new positions.
  for (uint64_t row : {3u, 598u}) {
    dir.write("q.f32", lirndb_tools_test::npy_row(npy, dim, row));
    RunResult q = run_shell(dir, "$BULK query -i v.idx -q q.f32 -k 1");
    EXPECT_EQ(first_result_id(q.err), std::to_string(row)) << q.err;
  }
  // "none" in any case orders nothing (unknown names and an empty one are
  // refused: Commands.RefusedOptionsSayWhy).
  r = run_shell(dir, "$BULK build-index -i v.npy -o w.idx --quiet --ordering NONE");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("locality-aware"), std::string::npos);
}

TEST(BuildIndexCommand, Refusals) {
  TempDir dir;
  dir.write("v.npy", lirndb_tools_test::random_npy(3, 4, 1));
  dir.write("dup.bin", u64_bytes({5, 9, 5}));
  dir.write("short.bin", u64_bytes({5, 9}));
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"--batch-size 0", "Error: Batch size must be at least 1\n"},
      {"-m 0", "Error: Max connections (-m) must be at least 2\n"},
      {"-m 1", "Error: Max connections (-m) must be at least 2\n"},
      {"--max-connections 1", "Error: Max connections (-m) must be at least 2\n"},
      {"-e 0", "Error: ef_construction (-e) must be at least 1\n"},
      {"--ef-construction 0", "Error: ef_construction (-e) must be at least 1\n"},
      {"--ids dup.bin", "Error: Duplicate ID in \"dup.bin\": 5\n"},
      {"--ids short.bin", "Error: ID count mismatch: 2 IDs vs 3 vectors\n"},
      {"--ids missing.bin",
       "Error: Failed to open ID file \"missing.bin\"\n\nCaused by:\n"
       "    I/O error: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = run_shell(dir, std::string("$BULK build-index -i v.npy -o v.idx ") + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Building HNSW index"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "v.idx"));
  }
  // The smallest values accepted build an index.
  RunResult smallest = run_shell(dir, "$BULK build-index -i v.npy -o m2.idx -m 2 -e 1 --quiet");
  EXPECT_EQ(smallest.status, 0) << smallest.err;
  // No vectors: no batch, a finished bar, an empty index saved.
  dir.write("empty.npy", lirndb_tools_test::random_npy(0, 4, 1));
  RunResult r = run_shell(dir, "$BULK build-index -i empty.npy -o e.idx && $BULK info -i e.idx");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Done ["), std::string::npos);
  EXPECT_NE(r.err.find("║  Vectors:                  0\n"), std::string::npos);
}

// The output is renamed over at the end: it must be neither an input nor a
// special file, which the rename would replace with a regular file.
TEST(BuildIndexCommand, OutputThatIsAnInputOrNotARegularFile) {
  TempDir dir;
  const std::string npy = lirndb_tools_test::random_npy(3, 4, 1);
  const std::string ids = u64_bytes({5, 9, 11});
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"-i v.npy -o fifo", "Error: Output \"fifo\" is not a regular file\n"},
      {"-i v.npy -o sub", "Error: Output \"sub\" is not a regular file\n"},
      {"-i v.npy -o ./v.npy", "Error: Output \"./v.npy\" is the input file\n"},
      {"-i v.npy -o link.npy", "Error: Output \"link.npy\" is the input file\n"},
      {"-i v.npy --ids ids.bin -o ids.bin", "Error: Output \"ids.bin\" is the ID file\n"},
      {"-i v.npy --direct-read -o v.npy", "Error: Output \"v.npy\" is the input file\n"},
  };
  dir.write("v.npy", npy);
  dir.write("ids.bin", ids);
  ASSERT_EQ(run_shell(dir, "mkfifo fifo && mkdir sub && ln -s v.npy link.npy").status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = run_shell(dir, std::string("timeout 20 $BULK build-index --quiet ") + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir.path() / "v.npy"), npy);
    EXPECT_EQ(slurp(dir.path() / "ids.bin"), ids);
    EXPECT_EQ(run_shell(dir, "test -p fifo && test -d sub && test -L link.npy").status, 0);
  }
}

// The save makes its file in the output's directory only at the end: a
// directory that is missing or cannot take a new file is found before the
// input is even loaded. The probe leaves nothing behind and touches no
// existing file.
TEST(BuildIndexCommand, OutputDirectoryIsCheckedBeforeTheBuild) {
  TempDir dir;
  dir.write("v.npy", lirndb_tools_test::random_npy(3, 4, 1));
  dir.write("short.bin", u64_bytes({5, 9}));
  dir.write("old.idx", "earlier contents");
  auto listing = [&] {  // without run_shell's own capture files
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != "out" && name != "err") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"-o missing/dir/x.idx",
       "Error: Failed to save: Failed to create file \"missing/dir/x.idx\": No such file or "
       "directory (os error 2)\n"},
      {"-o v.npy/x.idx",
       "Error: Failed to save: Failed to create file \"v.npy/x.idx\": Not a directory (os error "
       "20)\n"},
      // Checked and passed; the build then fails later and the old file stays.
      {"-o old.idx --ids short.bin", "Error: ID count mismatch: 2 IDs vs 3 vectors\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = run_shell(dir, std::string("$BULK build-index -i v.npy --quiet ") + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Building HNSW index"), std::string::npos);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(slurp(dir.path() / "old.idx"), "earlier contents");
  }
  EXPECT_EQ(run_shell(dir, "$BULK build-index -i v.npy --quiet -o missing/x.idx")
                .err.find("Loading vectors"),
            std::string::npos)
      << "refused before loading";
  ASSERT_EQ(run_shell(dir, "$BULK build-index -i v.npy --quiet -o old.idx").status, 0);
  EXPECT_EQ(listing(), before) << "only the output was replaced";
}

// The save never opens a file already in the output's directory: a FIFO
// (which would block it for ever) or a hard link to an outside file at the
// temporary name older versions used, "<output>.tmp.<pid>", stays as it is.
// The program is exec'ed by a shell that plants at its own pid.
TEST(BuildIndexCommand, SaveOpensNothingAtTheOldTemporaryName) {
  TempDir dir;
  dir.write("v.npy", lirndb_tools_test::random_npy(20, 4, 1));
  dir.write("victim", "outside the output, not to be written");
  for (const char* plant : {"mkfifo o.idx.tmp.$$", "ln victim o.idx.tmp.$$"}) {
    SCOPED_TRACE(plant);
    RunResult r =
        run_shell(dir, std::string("rm -f o.idx o.idx.tmp.*; export BULK; timeout 20 sh -c '") +
                           plant + " && exec \"$BULK\" build-index -i v.npy -o o.idx --quiet'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir.path() / "victim"), "outside the output, not to be written");
    EXPECT_EQ(run_shell(dir, "$BULK info -i o.idx").status, 0);
  }
}

// FIFOs and devices as inputs: refused at once, never waited on or read
// without end (the query through a link to /dev/zero would fill memory).
TEST(Commands, InputsThatAreNotRegularFilesAreRefused) {
  TempDir dir;
  dir.write("v.npy", lirndb_tools_test::random_npy(3, 2, 1));
  ASSERT_EQ(lirndb_tools_test::write_snapshot_file(dir.path() / "two.idx", two_nodes()),
            std::nullopt);
  dir.write("q.f32", f32_bytes({1, 2}));
  ASSERT_EQ(run_shell(dir, "mkfifo fifo && ln -s /dev/zero zero").status, 0);
  const char* commands[] = {
      "build-index -i fifo --format npy -o out.idx",
      "build-index -i fifo -d 2 --format raw -o out.idx",
      "build-index -i fifo.npy -o out.idx --direct-read",
      "build-index -i zero -d 2 --format raw -o out.idx",
      "build-index -i v.npy --ids fifo -o out.idx",
      "info -i fifo",
      "query -i fifo -q q.f32",
      "query -i two.idx -q fifo",
      "query -i two.idx -q zero",
  };
  ASSERT_EQ(run_shell(dir, "ln -s fifo fifo.npy").status, 0);
  for (const char* c : commands) {
    SCOPED_TRACE(c);
    RunResult r = run_shell(dir, std::string("timeout 20 $BULK ") + c);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.idx"));
  }
  // The refusal names the path, as the program's other messages do.
  RunResult r =
      run_shell(dir, "timeout 20 $BULK build-index -i /dev/zero -d 2 --format raw -o out.idx");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Failed to open vector file \"/dev/zero\"\n\nCaused by:\n"
                       "    I/O error: \"/dev/zero\" is not a regular file\n"),
            std::string::npos)
      << r.err;
}

// Every option value the program cannot act on is refused with a message
// that names the value or the path, a system error's text once: parse
// errors with status 2, the commands' own checks with status 1. Nothing is
// built and no output appears; what can be checked before the input is
// read is.
TEST(Commands, RefusedOptionsSayWhy) {
  TempDir dir;
  dir.write("v.npy", lirndb_tools_test::random_npy(3, 4, 1));
  dir.write("q.f32", f32_bytes({1, 2, 3, 4}));
  dir.write("notes.txt", "notes\n");
  dir.write("x.unknown", f32_bytes({1, 2, 3, 4}));
  ASSERT_EQ(run_shell(dir, "$BULK build-index -i v.npy -o good.idx --quiet").status, 0);
  const std::string good = slurp(dir.path() / "good.idx");
  dir.write("cut.idx", good.substr(0, good.size() / 2));
  ASSERT_EQ(run_shell(dir,
                      "mkdir vectors dir.npy dir.json && gzip -dc good.idx | head -c 100 "
                      ">plain.idx")
                .status,
            0);
  struct Case {
    const char* command;
    int status;
    const char* error;                           // the report, from its first line
    const char* absent = "Building HNSW index";  // a step that must not have begun
  };
  const char* const kRead = "Reading";  // convert's input
  const char* const kLoaded = "Loading vectors";
  const Case cases[] = {
      {"build-index -i v.npy -o out.idx -f csv", 1,
       "Error: Unknown format \"csv\": --format accepts raw_f32, raw, f32, bin, npy, numpy\n"},
      {"build-index -i v.npy -o out.idx --format arrow", 1,
       "Error: Unknown format \"arrow\": --format accepts raw_f32, raw, f32, bin, npy, numpy\n"},
      {"build-index -i v.npy -o out.idx --ordering foo", 1,
       "Error: Unknown ordering \"foo\": --ordering accepts none, random_projection, rp, kmeans, "
       "coarse_kmeans, block\n"},
      {"build-index -i vectors -o out.idx", 1,
       "Error: Failed to open vector file \"vectors\"\n\nCaused by:\n"
       "    I/O error: \"vectors\" is not a regular file\n"},
      {"build-index -i dir.npy -o out.idx", 1,
       "Error: Failed to open vector file \"dir.npy\"\n\nCaused by:\n"
       "    I/O error: \"dir.npy\" is not a regular file\n"},
      {"build-index -i v.npy -o out.idx -m -1", 2,
       "error: invalid value '-1' for '--max-connections <MAX_CONNECTIONS>': "},
      {"query -i good.idx -q q.f32 -k -1", 2, "error: invalid value '-1' for '--k <K>': "},
      {"build-index -i v.npy -o missing/out.idx", 1,
       "Error: Failed to save: Failed to create file \"missing/out.idx\": No such file or "
       "directory (os error 2)\n"},
      {"build-index -i missing.npy -o out.idx", 1,
       "Error: Failed to open vector file \"missing.npy\"\n\nCaused by:\n"
       "    I/O error: No such file or directory (os error 2)\n"},
      {"info -i v.npy", 1,
       "Error: \"v.npy\" is not an index file\n\nCaused by:\n"
       "    Failed to load index: Deserialization failed: invalid value: "},
      {"info -i cut.idx", 1,
       "Error: \"cut.idx\" is truncated\n\nCaused by:\n    Failed to load index: "
       "Deserialization failed: io error: failed to fill whole buffer\n"},
      {"query -i plain.idx -q q.f32", 1,
       "Error: \"plain.idx\" is truncated\n\nCaused by:\n    Failed to load index: "
       "Deserialization failed: io error: failed to fill whole buffer\n"},
      {"convert -i v.npy -o out.idx --from-format csv --to-format raw", 1,
       "Error: Unknown format \"csv\": --from-format accepts raw_f32, raw, f32, bin, npy, numpy\n",
       kRead},
      {"build-index -i v.npy -o out.idx --ordering ''", 1,
       "Error: Unknown ordering \"\": --ordering accepts none, random_projection, rp, kmeans, "
       "coarse_kmeans, block\n",
       kLoaded},
      {"convert -i vectors -o out.idx --to-format raw", 1,
       "Error: Failed to open vector file \"vectors\"\n\nCaused by:\n"
       "    I/O error: \"vectors\" is not a regular file\n",
       kRead},
      {"convert -i missing.npy -o out.idx --to-format raw", 1,
       "Error: Failed to open vector file \"missing.npy\"\n\nCaused by:\n"
       "    I/O error: No such file or directory (os error 2)\n"},
      {"convert -i x.unknown -o out.f32 --to-format raw", 1,
       "Error: Failed to open vector file \"x.unknown\"\n\nCaused by:\n"
       "    Invalid format: Could not detect format from extension. Use --from-format\n"},
      {"build-index -i x.unknown -o out.idx", 1,
       "Error: Failed to open vector file \"x.unknown\"\n\nCaused by:\n"
       "    Invalid format: Could not detect format from extension. Use --format\n"},
      {"convert -i v.npy -o missing/out.f32 --to-format raw", 1,
       "Error: Failed to create file \"missing/out.f32\": No such file or directory (os error "
       "2)\n",
       kRead},
      {"convert -i v.npy -o vectors --to-format raw", 1,
       "Error: Output \"vectors\" is not a regular file\n", kRead},
      {"convert -i v.npy -o dir.idx --to-format raw", 1,
       "Error: Sidecar path \"dir.json\" is not a regular file\n", kRead},
      {"build-index -i v.npy -o out.idx --ids missing.u64", 1,
       "Error: Failed to open ID file \"missing.u64\"\n\nCaused by:\n"
       "    I/O error: No such file or directory (os error 2)\n",
       kLoaded},
      {"build-index -i v.npy -o out.idx --ids vectors", 1,
       "Error: Failed to open ID file \"vectors\"\n\nCaused by:\n"
       "    I/O error: \"vectors\" is not a regular file\n",
       kLoaded},
      {"build-index -i v.npy -o out.idx --ids notes.txt", 1,
       "Error: ID file \"notes.txt\" is 6 bytes long, not a multiple of 8\n", kLoaded},
      {"query -i good.idx -q missing.f32", 1,
       "Error: Failed to read query file \"missing.f32\"\n\nCaused by:\n"
       "    No such file or directory (os error 2)\n"},
      {"info -i missing.idx", 1,
       "Error: Failed to load index: Failed to open file \"missing.idx\": No such file or "
       "directory (os error 2)\n"},
      {"query -i missing.idx -q q.f32", 1,
       "Error: Failed to load index: Failed to open file \"missing.idx\": No such file or "
       "directory (os error 2)\n"},
      {"info -i notes.txt", 1,
       "Error: \"notes.txt\" is not an index file\n\nCaused by:\n    Failed to load index: "
       "Deserialization failed: io error: failed to fill whole buffer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r = run_shell(dir, std::string("timeout 20 $BULK ") + c.command);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.idx"));
  }
}

// A write that fails names the file it was writing, once, in front of the
// system's text. A file size limit (SIGXFSZ ignored) stands for a full disk.
TEST(Commands, FailedWritesNameTheirFile) {
  TempDir dir;
  dir.write("v.npy", lirndb_tools_test::random_npy(2000, 16, 4));
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {"convert -i v.npy -o out.f32 --to-format raw",
       "Error: Failed to write file \"out.f32\": File too large (os error 27)\n"},
      {"build-index -i v.npy -o out.idx --quiet",
       "Error: Failed to save \"out.idx\": Serialization failed: io error: File too large (os "
       "error 27)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r =
        run_shell(dir, std::string("trap '' XFSZ; ulimit -f 8 && $BULK ") + c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace

// Runs the C program hnsw_c_api (argv[1]) with LIRNDB_PROFILING=1 and a
// temporary LIRNDB_PROFILE_FILE, then checks what only an outside observer
// can: the JSON profile it dumped, parsed back, and the lines it wrote to
// standard error (Arrow ingestion errors, the safe-mode box).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs program with stderr sent to err_path; returns its exit status, or -1.
int run(const char* program, const std::string& fixtures, const std::string& err_path) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
    execl(program, program, fixtures.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <hnsw_c_api program>\n", argv[0]);
    return 2;
  }
  char dir_template[] = "/tmp/lirndb_ffi_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 2;
  const std::string profile = std::string(dir) + "/profile.json";
  const std::string err_path = std::string(dir) + "/stderr.txt";
  setenv("LIRNDB_PROFILING", "1", 1);
  setenv("LIRNDB_PROFILE_FILE", profile.c_str(), 1);
  unsetenv("LIRNDB_BATCH_SAFE_MODE");
  unsetenv("LIRNDB_PROFILING_PER_THREAD");

  const int status =
      run(argv[1], std::string(LIRNDB_SOURCE_DIR) + "/tests/index/fixtures/arrow", err_path);
  const std::string err = read_file(err_path);
  check(status == 0, "the C program exits 0 (status " + std::to_string(status) + ")");

  check(count_of(err, "[LIRNDB] Profiling enabled. Output: " + profile + "\n") == 1,
        "the profiler announces itself once with the temporary path");
  check(count_of(err, "[LIRNDB] Profile written to: " + profile + "\n") == 1,
        "the dump reports the temporary path");

  nlohmann::json json;
  try {
    json = nlohmann::json::parse(read_file(profile));
  } catch (const std::exception& e) {
    check(false, std::string("the profile parses as JSON: ") + e.what());
  }
  const auto& ops = json["operations"];
  check(json.contains("total_elapsed_ms") && json["total_elapsed_ms"].is_number(),
        "total_elapsed_ms is a number");
  check(ops.contains("c.host_span") && ops["c.host_span"]["count"] == 1 &&
            ops["c.host_span"]["item_count"] == 4 && ops["c.host_span"]["total_ms"] == 0.002,
        "the host span is recorded once with its items and time");
  check(!ops.contains("c.while_off"), "nothing is recorded while profiling is off");
  check(!json.contains("threads"), "no per-thread object without LIRNDB_PROFILING_PER_THREAD");

  // The batch spans. The C program's hnsw_insert_batch calls that pass the
  // argument checks: 3 succeed (87, 40 and 300 vectors), 3 are refused for
  // their width (4, 1024 and 3 vectors) and 2 run in safe mode. Every one
  // records the slice span (1 item); all but the safe-mode ones the total;
  // only the successful ones the two "ffi.{}" spans.
  const struct {
    const char* op;
    uint64_t count, items;
  } spans[] = {{"ffi.slice_from_raw", 8, 8},
               {"ffi.id_conversion", 3, 427},
               {"ffi.insert_batch", 3, 427},
               {"ffi.hnsw_insert_batch.total", 6, 1458}};
  for (const auto& s : spans) {
    const bool ok =
        ops.contains(s.op) && ops[s.op]["count"] == s.count && ops[s.op]["item_count"] == s.items;
    check(ok, std::string("span ") + s.op + ": count " + std::to_string(s.count) + ", items " +
                  std::to_string(s.items) +
                  (ops.contains(s.op) ? ", got " + ops[s.op].dump() : ""));
  }

  // The safe-mode box, once, although several batch calls ran in safe mode.
  check(count_of(err, "WARNING: LIRNDB_BATCH_SAFE_MODE=1 is active") == 1,
        "the safe-mode box is printed once");

  // The refused Arrow streams, in the order the program feeds them.
  const std::string schema =
      "[LirnDB Arrow IPC Error] Invalid schema: expected 'id' (UInt64) and 'vector' "
      "(FixedSizeList<Float32>), got: ";
  const std::string expected_lines[] = {
      schema + "expected 2 columns (id, vector), got 3\n",
      schema + "id column must be UInt64, got Int32\n",
      schema + "id column must be UInt64, got Int64\n",
      schema + "vector column must be FixedSizeList<Float32>, got List(Float32)\n",
      schema + "vector inner type must be Float32, got Float64\n",
      "[LirnDB Arrow IPC Error] Dimension mismatch: index expects 8, got 4\n",
      "[LirnDB Arrow IPC Error] Empty batch: no vectors to insert\n",
      "[LirnDB Arrow IPC Error] Arrow error: input is in the Arrow IPC file format (ARROW1 "
      "magic), not the stream format\n",
      "[LirnDB Arrow IPC Error] Arrow error: ",  // the truncated stream
  };
  const size_t begin = err.find("--- invalid fixtures ---\n");
  const size_t end = err.find("--- end of invalid fixtures ---\n");
  check(begin != std::string::npos && end != std::string::npos && begin < end,
        "the invalid-fixture section is on stderr");
  if (begin != std::string::npos && end != std::string::npos && begin < end) {
    std::string section = err.substr(begin, end - begin);
    section.erase(0, section.find('\n') + 1);
    size_t at = 0;
    for (const std::string& line : expected_lines) {
      const bool here = section.compare(at, line.size(), line) == 0;
      check(here, "stderr line: " + line);
      if (!here) break;
      at = section.find('\n', at) + 1;
    }
    check(at == section.size(), "one stderr line per refused stream, nothing else");
  }
  // Refusals of null and empty arguments print nothing.
  check(err.find("--- null arguments ---\n--- end of null arguments ---\n") != std::string::npos,
        "null and empty Arrow arguments print nothing");

  std::filesystem::remove_all(dir);
  if (failures != 0) {
    std::printf("%d check(s) failed; the program's stderr was:\n%s\n", failures, err.c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

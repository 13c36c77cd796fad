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

  std::filesystem::remove_all(dir);
  if (failures != 0) {
    std::printf("%d check(s) failed; the program's stderr was:\n%s\n", failures, err.c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

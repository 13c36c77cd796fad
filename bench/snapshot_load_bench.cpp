// The memory and time of a snapshot load: `load_index` of our file beside
// hnswlib's loadIndex (its loading constructor) of the same vectors and the
// floor, each in a fresh process (a child per load, this program run
// again), rounds interleaved, each round starting one row later, medians of
// LIRNDB_BENCH_REPEAT (default 3). The rows:
//  - "lirndb", "hnswlib": the two loads;
//  - "inflate", the floor: our file's gzip member inflated to its end alone
//    (its CRC checked, the bytes dropped), on the same pool of threads, as a
//    load must at least do before its bytes are known;
//  - "before" when LIRNDB_BENCH_BEFORE names another build of this program,
//    whose child loads our file as that build does;
//  - "query" and "b.query" when LIRNDB_BENCH_QUERY names a raw f32 vector
//    and LIRNDB_BENCH_BULK (LIRNDB_BENCH_BEFORE_BULK) a `lirndb-bulk`: its
//    whole `query -k 10` of our file, from the fork to its exit (peak from
//    wait4; its load column is that time too).
// Run it under `taskset` for a number of cores: the children inherit it.
//
// The memory a child finds decides much of a load's time on a virtual
// machine that hands memory the guest freed back to its host (free page
// reporting): the first touch of such a page costs the host's fault as well
// as the guest's, measured here as 0.4-1.3 GB/s of huge pages against
// 17-20 GB/s for pages a process freed a moment before. So a load after a
// child that just freed its index runs faster than one after the floor's
// child, or one started after a pause. LIRNDB_BENCH_MEMORY sets it for
// every child alike:
//  - "warm" (the default): just before each child the parent touches and
//    frees twice the file's size and 256 MiB, as a machine that ran
//    something of that size a moment ago;
//  - "cold": LIRNDB_BENCH_COLD_SECONDS (default 5) of pause before each
//    child, so that freed memory has gone back to the host, as on the first
//    load after a while;
//  - "as-is": neither (what a child finds depends on the rows before it).
//
// Per load, from the child's own /proc/self/status:
//  - peak: VmHWM once the load has returned, the most the process ever held
//    resident (its start-up included, a few MiB for either);
//  - resident: VmRSS once the load has returned, the index alive; "heap
//    kept" is what of it malloc_trim(0) gives back then (memory freed by
//    the load but kept by the allocator, 0 when the figure holds nothing
//    but live memory); "huge": of it in transparent huge pages;
//  - load: seconds of the load call alone;
//  - process: seconds from the fork to the child's exit, as a program that
//    only loads the index would take (start, load, tear down);
//  - cpu: user + system seconds of the whole child (wait4), its start and
//    tear-down included.
// "peak/resident" is ours against itself: what the load holds beyond the
// index it leaves. The ratios are to the floor's, hnswlib's and (proc/load)
// our load call's medians.
//
// The child alone, `bench_snapshot_load_bench --child hnswlib+search
// PEER.hnswlib DIMENSION` with LIRNDB_BENCH_QUERY naming a raw f32 vector,
// is hnswlib's side of `lirndb-bulk query`: open the index, search it once.
//
// Usage: bench_snapshot_load_bench OURS.idx PEER.hnswlib DIMENSION
#include <fcntl.h>
#include <hnswlib/hnswlib.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "lirndb-tools/src/inflating_source.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// A "VmHWM:" style line of a /proc/self file, in MiB.
double proc_mib(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  const size_t len = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, len, key) == 0) return std::strtod(line.c_str() + len, nullptr) / 1024.0;
  return 0.0;
}
double status_mib(const char* key) {
  return proc_mib("/proc/self/status", key);
}

// The child's line once its load returned: "peak resident load kept huge".
void report(double load) {
  const double peak = status_mib("VmHWM:"), resident = status_mib("VmRSS:");
  const double huge = proc_mib("/proc/self/smaps_rollup", "AnonHugePages:");
  malloc_trim(0);
  std::printf("%.1f %.1f %.4f %.1f %.1f\n", peak, resident, load, resident - status_mib("VmRSS:"),
              huge);
}

// The child: loads, then reports.
int child(const std::string& kind, const char* path, size_t dim) {
  const auto t0 = std::chrono::steady_clock::now();
  if (kind == "ours") {
    auto loaded = lirndb_tools::load_index(path);
    const double load = since(t0);
    if (loaded.index() != 0) {
      std::fprintf(stderr, "%s\n", std::get<1>(loaded).c_str());
      return 1;
    }
    report(load);
    return 0;
  }
  if (kind == "inflate") {
    const lirndb_core::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 1;
    std::string err;
    bool ok = false;
    {
      lirndb_tools::InflatingSource src(fd.get());
      ok = src.finish(&err);
    }
    const double load = since(t0);
    if (!ok) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    report(load);
    return 0;
  }
  hnswlib::InnerProductSpace space(dim);
  hnswlib::HierarchicalNSW<float> peer(&space, path);
  if (kind == "hnswlib+search") {
    // As `lirndb-bulk query` opens an index and searches it once: the
    // query file's raw f32 vector, scaled to unit length (cosine).
    std::vector<float> q(dim);
    std::FILE* f = std::fopen(std::getenv("LIRNDB_BENCH_QUERY"), "rb");
    if (f == nullptr || std::fread(q.data(), 4, dim, f) != dim) return 1;
    std::fclose(f);
    float norm = 0;
    for (const float x : q) norm += x * x;
    for (float& x : q) x /= std::sqrt(norm);
    peer.setEf(50);
    auto found = peer.searchKnn(q.data(), 10);
    std::fprintf(stderr, "nearest label %zu\n", found.empty() ? size_t{0} : found.top().second);
  }
  report(since(t0));
  return 0;
}

struct Run {
  double peak = 0, resident = 0, load = 0, kept = 0, huge = 0, process = 0, cpu = 0;
};

// A row: a program run once per round with `args`. A child of this program
// reports its line; any other program (`lirndb-bulk query`) is timed from
// outside only, its peak from wait4.
struct Kind {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  bool reports = true;
};

// Runs one row's program and reads its line.
bool run_child(const Kind& kind, Run* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kind.program.c_str()));
  for (const std::string& a : kind.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    if (!kind.reports) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
    }
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) != 0;) {
    if (r < 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  out->process = since(t0);
  out->cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  if (!kind.reports) {
    out->peak = static_cast<double>(ru.ru_maxrss) / 1024.0;
    out->load = out->process;
    return true;
  }
  // An older build's line has no huge-page field.
  return std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf", &out->peak, &out->resident, &out->load,
                     &out->kept, &out->huge) >= 4;
}

// Touches `bytes` of fresh memory (huge pages where the kernel gives them)
// and gives it back: the next process to fault memory in takes these pages
// from the kernel's free lists, already backed by the host.
void warm_memory(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  (void)madvise(p, bytes, MADV_HUGEPAGE);
  for (size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(p)[at] = 1;
  munmap(p, bytes);
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return child(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OURS.idx PEER.hnswlib DIMENSION\n", argv[0]);
    return 2;
  }
  const int repeat = std::atoi(env_or("LIRNDB_BENCH_REPEAT", "3"));
  // What memory each child finds (see the header): "warm" (the default),
  // "cold" or "as-is".
  const std::string memory = env_or("LIRNDB_BENCH_MEMORY", "warm");
  if (memory != "warm" && memory != "cold" && memory != "as-is") {
    std::fprintf(stderr, "LIRNDB_BENCH_MEMORY is warm, cold or as-is\n");
    return 2;
  }
  const double cold_seconds = std::atof(env_or("LIRNDB_BENCH_COLD_SECONDS", "5"));
  struct stat st {};
  const size_t warm_bytes =
      (::stat(argv[1], &st) == 0 ? 2 * static_cast<size_t>(st.st_size) : 0) + (size_t{256} << 20);
  const std::string self = "/proc/self/exe";
  auto loader = [&](const char* name, std::string program, const char* kind, const char* path) {
    return Kind{name, std::move(program), {"--child", kind, path, argv[3]}};
  };
  // Rows 0, 1 and 2 are ours, hnswlib's and the floor: the ratios are to
  // the last two.
  std::vector<Kind> kinds = {loader("lirndb", self, "ours", argv[1]),
                             loader("hnswlib", self, "hnswlib", argv[2]),
                             loader("inflate", self, "inflate", argv[1])};
  if (const char* before = env_or("LIRNDB_BENCH_BEFORE", nullptr))
    kinds.push_back(loader("before", before, "ours", argv[1]));
  // The whole `lirndb-bulk query` process, this tree's and the before one's.
  if (const char* query = env_or("LIRNDB_BENCH_QUERY", nullptr)) {
    auto query_row = [&](const char* name, const char* bulk) {
      kinds.push_back(Kind{name, bulk, {"query", "-i", argv[1], "-q", query, "-k", "10"}, false});
    };
    if (const char* bulk = env_or("LIRNDB_BENCH_BULK", nullptr)) query_row("query", bulk);
    if (const char* bulk = env_or("LIRNDB_BENCH_BEFORE_BULK", nullptr)) query_row("b.query", bulk);
  }
  const size_t n = kinds.size();
  std::vector<std::vector<Run>> runs(n);
  for (int r = 0; r < repeat; ++r) {
    // Each round starts one row later, so that no row always follows the
    // same one (a child meets the memory its predecessor just gave back).
    for (size_t j = 0; j < n; ++j) {
      const size_t k = (j + static_cast<size_t>(r)) % n;
      if (memory == "warm") warm_memory(warm_bytes);
      if (memory == "cold") usleep(static_cast<useconds_t>(cold_seconds * 1e6));
      Run run;
      if (!run_child(kinds[k], &run)) {
        std::fprintf(stderr, "the %s load failed\n", kinds[k].name.c_str());
        return 1;
      }
      runs[k].push_back(run);
      std::printf(
          "  round %d %-7s: peak %7.1f MiB  resident %7.1f MiB (heap kept %.1f, huge %.1f)  "
          "load %.3fs  process %.3fs  cpu %.3fs\n",
          r + 1, kinds[k].name.c_str(), run.peak, run.resident, run.kept, run.huge, run.load,
          run.process, run.cpu);
    }
  }
  auto med = [&](size_t k, double Run::*field) {
    std::vector<double> v;
    for (const Run& run : runs[k]) v.push_back(run.*field);
    return median(std::move(v));
  };
  std::printf("%-8s %9s %9s %8s %8s %8s %10s %9s %8s %9s %9s %10s\n", "", "peak MiB", "resid MiB",
              "huge MiB", "peak/res", "load s", "load/floor", "load/hnsw", "cpu s", "cpu/floor",
              "process s", "proc/load");
  for (size_t k = 0; k < n; ++k) {
    const double p = med(k, &Run::peak), res = med(k, &Run::resident), l = med(k, &Run::load),
                 c = med(k, &Run::cpu);
    std::printf("%-8s %9.1f %9.1f %8.1f %8.3f %8.3f %9.2fx %8.2fx %8.3f %8.2fx %9.3f %9.2fx\n",
                kinds[k].name.c_str(), p, res, med(k, &Run::huge), res > 0 ? p / res : 0.0, l,
                l / med(2, &Run::load), l / med(1, &Run::load), c, c / med(2, &Run::cpu),
                med(k, &Run::process), med(k, &Run::process) / med(0, &Run::load));
  }
  std::printf("resident : lirndb / hnswlib %.3fx\n",
              med(0, &Run::resident) / med(1, &Run::resident));
  return 0;
}

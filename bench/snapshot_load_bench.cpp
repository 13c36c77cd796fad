// The memory and time of a snapshot load: `load_index` of our file beside
// hnswlib's loadIndex (its loading constructor) of the same vectors, each in
// a fresh process (a child per load, this program run again), rounds
// interleaved, medians of LIRNDB_BENCH_REPEAT (default 3) with the ratios to
// hnswlib. Two more rows when asked for:
//  - "before": LIRNDB_BENCH_BEFORE names another build of this program, whose
//    child loads our file as that build does (its line is read the same way);
//  - "inflate", the floor: our file's gzip member inflated to its end alone
//    (its CRC checked, the bytes dropped), on the same pool of threads, as a
//    load must at least do before its bytes are known.
//
// Per load, from the child's own /proc/self/status:
//  - peak: VmHWM once the load has returned, the most the process ever held
//    resident (its start-up included, a few MiB for either);
//  - resident: VmRSS once the load has returned, the index alive; "heap
//    kept" is what of it malloc_trim(0) gives back then (memory freed by
//    the load but kept by the allocator, 0 when the figure holds nothing
//    but live memory);
//  - load: seconds of the load call alone;
//  - process: seconds from the fork to the child's exit, as a program that
//    only loads the index would take (start, load, tear down);
//  - cpu: user + system seconds of the whole child (wait4), its start and
//    tear-down included.
// "peak/resident" is ours against itself: what the load holds beyond the
// index it leaves.
//
// The child alone, `bench_snapshot_load_bench --child hnswlib+search
// PEER.hnswlib DIMENSION` with LIRNDB_BENCH_QUERY naming a raw f32 vector,
// is hnswlib's side of `lirndb-bulk query`: open the index, search it once.
//
// Usage: bench_snapshot_load_bench OURS.idx PEER.hnswlib DIMENSION
#include <fcntl.h>
#include <hnswlib/hnswlib.h>
#include <malloc.h>
#include <sys/resource.h>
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

// A "VmHWM:" style line of /proc/self/status, in MiB.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, len, key) == 0) return std::strtod(line.c_str() + len, nullptr) / 1024.0;
  return 0.0;
}

// The child's line once its load returned: "peak resident load kept".
void report(double load) {
  const double peak = status_mib("VmHWM:"), resident = status_mib("VmRSS:");
  malloc_trim(0);
  std::printf("%.1f %.1f %.4f %.1f\n", peak, resident, load, resident - status_mib("VmRSS:"));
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
  double peak = 0, resident = 0, load = 0, kept = 0, process = 0, cpu = 0;
};

// Runs this program as a child for one load and reads its line.
bool run_child(const char* self, const char* kind, const char* path, const char* dim, Run* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(self, self, "--child", kind, path, dim, static_cast<char*>(nullptr));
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
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::sscanf(text.c_str(), "%lf %lf %lf %lf", &out->peak, &out->resident, &out->load,
                     &out->kept) == 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return child(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OURS.idx PEER.hnswlib DIMENSION\n", argv[0]);
    return 2;
  }
  const char* rep_env = std::getenv("LIRNDB_BENCH_REPEAT");
  const int repeat = rep_env ? std::atoi(rep_env) : 3;
  const char* before = std::getenv("LIRNDB_BENCH_BEFORE");
  // Row 0 is ours, row 1 hnswlib's: the ratios are to row 1.
  struct Kind {
    const char* name;
    const char* program;
    const char* child_kind;
    const char* path;
  };
  std::vector<Kind> kinds = {{"lirndb", "/proc/self/exe", "ours", argv[1]},
                             {"hnswlib", "/proc/self/exe", "hnswlib", argv[2]}};
  if (before != nullptr && *before != '\0') kinds.push_back({"before", before, "ours", argv[1]});
  kinds.push_back({"inflate", "/proc/self/exe", "inflate", argv[1]});
  const size_t n = kinds.size();
  std::vector<std::vector<double>> peak(n), resident(n), load(n), process(n), cpu(n);
  for (int r = 0; r < repeat; ++r) {
    for (size_t k = 0; k < n; ++k) {
      Run run;
      if (!run_child(kinds[k].program, kinds[k].child_kind, kinds[k].path, argv[3], &run)) {
        std::fprintf(stderr, "the %s load failed\n", kinds[k].name);
        return 1;
      }
      peak[k].push_back(run.peak);
      resident[k].push_back(run.resident);
      load[k].push_back(run.load);
      process[k].push_back(run.process);
      cpu[k].push_back(run.cpu);
      std::printf(
          "  round %d %-7s: peak %7.1f MiB  resident %7.1f MiB (heap kept %.1f)  load %.3fs  "
          "process %.3fs  cpu %.3fs\n",
          r + 1, kinds[k].name, run.peak, run.resident, run.kept, run.load, run.process, run.cpu);
    }
  }
  std::printf("%-8s %10s %10s %8s %8s %10s %8s %9s %7s\n", "", "peak MiB", "resid MiB", "peak/res",
              "load s", "load/hnsw", "cpu s", "process s", "proc/h");
  for (size_t k = 0; k < n; ++k) {
    const double p = median(peak[k]), res = median(resident[k]), l = median(load[k]),
                 c = median(cpu[k]), pr = median(process[k]);
    std::printf("%-8s %10.1f %10.1f %8.3f %8.3f %9.2fx %8.3f %9.3f %6.2fx\n", kinds[k].name, p, res,
                p / res, l, l / median(load[1]), c, pr, pr / median(process[1]));
  }
  std::printf("resident : lirndb / hnswlib %.3fx\n", median(resident[0]) / median(resident[1]));
  return 0;
}

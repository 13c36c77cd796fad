// Neighbour lookups of the property graph through the C interface, on one
// namespace of 100,000 edges (10,000 sources with 10 edges each to random
// targets, 3 edge types). Incoming lookups (direction 1) read every edge of
// the namespace, so their cost is set by the namespace's size: the figure is
// set beside the bare prefix scan of the same edges through the C++
// Database (the floor of that design) and beside outgoing lookups (one
// node's prefix). Each figure is the median of 3 rounds; a round times
// `lookups` calls on different nodes. Wall clock and this thread's CPU time
// are both printed (the CPU figure is the steadier one on a shared machine).
//
// Usage: bench_graph_bench [dir] [edges] [lookups]
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lirndb-storage/src/database.h"
#include "lirndb.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string node_id(uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "n%06llu", static_cast<unsigned long long>(i));
  return buf;
}

double median3(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Microseconds per call of `body(i)` over `n` calls, wall clock and this
// thread's CPU time (the steadier figure on a shared machine), each the
// median of 3 rounds.
struct PerCall {
  double wall_us;
  double cpu_us;
};
template <class F>
PerCall per_call(int n, F body) {
  std::vector<double> wall, cpu;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_us();
    for (int i = 0; i < n; ++i) body(r * n + i);
    cpu.push_back((thread_cpu_us() - c0) / n);
    wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n);
  }
  return {median3(wall), median3(cpu)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "/tmp/lirndb-graph-bench";
  const uint64_t edges = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const int lookups = argc > 3 ? std::atoi(argv[3]) : 20;
  const uint64_t sources = std::max<uint64_t>(1, edges / 10);
  std::filesystem::remove_all(dir);

  OpenConfig cfg{};
  cfg.sync_mode_set = 1;  // loading only: no fsync per edge
  cfg.group_commit_set = 1;
  DatabaseHandle* db = lirndb_open_with_config(dir.c_str(), cfg);
  if (db == nullptr) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  std::mt19937_64 rng(7);
  const char* types[] = {"knows", "likes", "follows"};
  auto t0 = Clock::now();
  for (uint64_t e = 0; e < edges; ++e) {
    const std::string from = node_id(e / 10);
    const std::string to = node_id(rng() % sources);
    if (lirndb_graph_add_edge(db, "g", from.c_str(), types[e % 3], to.c_str(), "{\"w\":1}") != 0) {
      std::fprintf(stderr, "add_edge failed\n");
      return 1;
    }
  }
  const double load_s = std::chrono::duration<double>(Clock::now() - t0).count();

  size_t answer_bytes = 0;
  auto lookup = [&](uint8_t direction) {
    return [&, direction](int i) {
      size_t len = 0;
      const std::string id = node_id(static_cast<uint64_t>(i) * 7919 % sources);
      char* p = lirndb_graph_get_neighbors(db, "g", id.c_str(), direction, nullptr, &len);
      if (p == nullptr) std::abort();
      answer_bytes += len;
      lirndb_free_string(p);
    };
  };
  const PerCall incoming = per_call(lookups, lookup(1));
  const PerCall outgoing = per_call(lookups * 100, lookup(0));
  lirndb_close(db);

  // The same edges scanned bare, through the C++ Database on the same
  // directory (reopened after the C handle released it).
  auto cpp = lirndb_storage::Database::open_with_config(dir, lirndb_storage::DatabaseConfig{});
  if (!cpp.ok()) {
    std::fprintf(stderr, "C++ open failed\n");
    return 1;
  }
  auto& cdb = **cpp;
  size_t scanned = 0;
  const PerCall scan = per_call(lookups, [&](int) {
    auto id = cdb.begin(lirndb_storage::kModeReadOnly);
    if (!id.ok()) std::abort();
    lirndb_storage::TxnHandle t{*id, *id};
    auto pairs = cdb.scan(t, "_graph/g/edges/");
    if (!pairs.ok()) std::abort();
    scanned = pairs->size();
    (void)cdb.commit(t);
  });

  std::printf("graph namespace: %llu edges (%llu sources), loaded in %.2f s\n",
              static_cast<unsigned long long>(edges), static_cast<unsigned long long>(sources),
              load_s);
  std::printf("%-44s %14s %14s\n", "lookup", "wall us/call", "cpu us/call");
  auto row = [](const char* name, PerCall p) {
    std::printf("%-44s %14.1f %14.1f\n", name, p.wall_us, p.cpu_us);
  };
  row("lirndb_graph_get_neighbors direction 1", incoming);
  row("Database::scan of the namespace's edges", scan);
  row("lirndb_graph_get_neighbors direction 0", outgoing);
  std::printf(
      "incoming / bare scan (cpu): %.2fx; incoming / outgoing (cpu): %.0fx; %zu edges per scan\n",
      incoming.cpu_us / scan.cpu_us, incoming.cpu_us / outgoing.cpu_us, scanned);
  (void)answer_bytes;
  std::filesystem::remove_all(dir);
  return 0;
}

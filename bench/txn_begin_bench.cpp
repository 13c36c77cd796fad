// The cost of beginning a transaction while others stay open: one
// lirndb_begin_txn + lirndb_abort pair through the C interface (a read-write
// transaction that writes nothing, so nothing reaches the log), with 10,
// 1,000 and 20,000 other read-write transactions open on the same database.
// Each figure is the time of one pair, median of 3 repetitions; setting up
// the open transactions is not timed.
//
// Usage: bench_txn_begin_bench [google benchmark flags]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lirndb.h"

namespace {

// One database for the whole program, with the open transactions kept from
// one benchmark call to the next (Google Benchmark calls each several times).
struct OpenTxns {
  std::filesystem::path dir;
  DatabaseHandle* db = nullptr;
  std::vector<TxnHandle> open;

  OpenTxns() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lirndb-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    dir = tmpl;
    db = lirndb_open(dir.c_str());
    if (db == nullptr) {
      std::fprintf(stderr, "lirndb_open failed in %s\n", dir.c_str());
      std::exit(1);
    }
  }
  ~OpenTxns() {
    resize(0);
    lirndb_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void resize(size_t n) {
    while (open.size() > n) {
      (void)lirndb_abort(db, open.back());
      open.pop_back();
    }
    while (open.size() < n) open.push_back(lirndb_begin_txn(db));
  }
};

OpenTxns& txns() {
  static OpenTxns t;
  return t;
}

void BM_BeginAbortWithOpenTxns(benchmark::State& state) {
  OpenTxns& t = txns();
  t.resize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    TxnHandle h = lirndb_begin_txn(t.db);
    if (h.txn_id == 0 || lirndb_abort(t.db, h) != 0) {
      state.SkipWithError("begin or abort failed");
      break;
    }
  }
  state.counters["open"] = static_cast<double>(t.open.size());
}
BENCHMARK(BM_BeginAbortWithOpenTxns)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(20000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Transactions in memory: point reads and writes at 1M keys, the cost of
// commit validation as the history grows, and mixed read-write throughput.
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lirndb-storage/src/mvcc_in_memory.h"

namespace lirndb_storage {
namespace {

constexpr size_t kKeys = 1'000'000;

std::string key_of(size_t i) {
  return fmt::format("user/{:08}", i);
}

// A manager and a memtable of either kind preloaded with kKeys committed
// keys, built once per kind and shared by the benchmarks.
struct Store {
  MvccManager mgr;
  MemTableKind mem;
  std::atomic<uint64_t> next_id{1};

  explicit Store(bool arena)
      : mem(arena ? MemTableKind(ArenaMvccMemTable::with_ordered_index(false))
                  : MemTableKind(MvccMemTable::with_index_mode(true, true))) {
    const uint64_t id = next_id++;
    KeySet ws;
    ws.reserve(kKeys);
    const std::string value(100, 'v');
    for (size_t i = 0; i < kKeys; ++i) {
      const std::string k = key_of(i);
      (void)mem.write(k, value, id);
      ws.insert(KeyBuffer(k));
    }
    mem.commit(id, mgr.allocate_ts(), ws);
    mem.scan_range("", "a", mgr.next_ts(), 0);  // folds the index once
  }

  // One read-write transaction: reads, then writes, then commit.
  bool txn(std::mt19937_64& rng, int reads, int writes) {
    const uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
    mgr.begin_with_mode(id, kModeReadWrite);
    const uint64_t snap = *mgr.start_ts_of(id);
    for (int i = 0; i < reads; ++i) {
      const std::string k = key_of(rng() % kKeys);
      mgr.record_read(id, k);
      benchmark::DoNotOptimize(mem.read(k, snap, id));
    }
    for (int i = 0; i < writes; ++i) {
      const std::string k = key_of(rng() % kKeys);
      mgr.record_write(id, k);
      if (!mem.write(k, "new-value", id).ok()) {
        if (auto ws = mgr.abort(id)) mem.abort(id, *ws);
        return false;
      }
    }
    KeySet rejected;
    auto info = mgr.commit_and_install(
        id, [&](uint64_t ts, const KeySet& ws) { mem.commit(id, ts, ws); }, &rejected);
    if (!info) mem.abort(id, rejected);
    return info.has_value();
  }
};

Store& store(bool arena) {
  static Store* plain = new Store(false);
  static Store* arena_store = new Store(true);
  return arena ? *arena_store : *plain;
}

void BM_PointRead(benchmark::State& state) {
  Store& s = store(state.range(0) != 0);
  std::mt19937_64 rng(1);
  const uint64_t snap = s.mgr.next_ts();
  for (auto _ : state) {
    const std::string k = key_of(rng() % kKeys);
    benchmark::DoNotOptimize(s.mem.read(k, snap, 0));
  }
  state.SetLabel(state.range(0) ? "arena" : "plain+deferred index");
}
BENCHMARK(BM_PointRead)->Arg(0)->Arg(1);

// A whole one-key write transaction: begin, write, validate, commit.
void BM_PointWriteTxn(benchmark::State& state) {
  Store& s = store(state.range(0) != 0);
  std::mt19937_64 rng(2);
  for (auto _ : state) benchmark::DoNotOptimize(s.txn(rng, 0, 1));
  if (state.range(0) == 0) s.mem.gc(s.mgr.min_active_ts());
  state.SetLabel(state.range(0) ? "arena" : "plain+deferred index");
}
BENCHMARK(BM_PointWriteTxn)->Arg(0)->Arg(1);

// validate_ssi of a 4-read, 2-write transaction that began before a history
// of N committed read-write transactions (none conflicting): every entry is
// concurrent with it and must be screened.
void BM_CommitValidation(benchmark::State& state) {
  const int64_t history = state.range(0);
  MvccManager mgr;
  mgr.begin_with_mode(1, kModeReadOnly);  // pins the low-water mark: no pruning
  MvccTransaction t = mgr.begin_with_mode(2, kModeReadWrite);
  for (int i = 0; i < 4; ++i) {
    const std::string k = fmt::format("t-read-{}", i);
    t.read_set.insert(KeyBuffer(k));
    t.read_filter.insert(k);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string k = fmt::format("t-write-{}", i);
    t.write_set.insert(KeyBuffer(k));
    t.write_filter.insert(k);
  }
  for (int64_t i = 0; i < history; ++i) {
    const uint64_t id = 10 + i;
    mgr.begin_with_mode(id, kModeReadWrite);
    for (int r = 0; r < 4; ++r) mgr.record_read(id, fmt::format("h{}-r{}", i, r));
    for (int w = 0; w < 2; ++w) mgr.record_write(id, fmt::format("h{}-w{}", i, w));
    (void)mgr.commit(id);
  }
  for (auto _ : state) benchmark::DoNotOptimize(mgr.validate_ssi(t));
  state.counters["history"] = static_cast<double>(mgr.history_count());
}
BENCHMARK(BM_CommitValidation)->Arg(0)->Arg(100)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000);

// Transactions of 4 reads and 1 write over 1M keys from 1 and 8 threads.
void BM_MixedReadWrite(benchmark::State& state) {
  Store& s = store(false);
  std::mt19937_64 rng(100 + state.thread_index());
  int64_t commits = 0, txns = 0;
  for (auto _ : state) {
    commits += s.txn(rng, 4, 1);
    ++txns;
  }
  state.SetItemsProcessed(txns);
  state.counters["commit_ratio"] =
      benchmark::Counter(static_cast<double>(commits) / static_cast<double>(txns ? txns : 1),
                         benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) s.mem.gc(s.mgr.min_active_ts());
}
BENCHMARK(BM_MixedReadWrite)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace lirndb_storage

BENCHMARK_MAIN();

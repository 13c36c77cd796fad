// Write-ahead log throughput: appends without sync, append + sync of small
// records beside a raw write + fdatasync loop on the same file system (the
// device's limit), and replay of a large log. Files go under TMPDIR.
//
//   bench_wal_bench                              all of them
//   bench_wal_bench --benchmark_filter=Sync      the sync pair and its ratio
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-storage/src/txn_wal.h"

namespace {

using lirndb_core::WalRecordType;
using lirndb_storage::TxnWal;
using lirndb_storage::TxnWalBuffer;
using lirndb_storage::TxnWalEntry;

// A fresh directory per benchmark call, deleted with its contents at the end. Each benchmark
// declares it before its log or file, so it is destroyed last, once those handles are gone.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lirndb-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so tmpl has to be mutable and path_ is
    // taken only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Prints the reason and aborts on failure, so callers use the result unchecked.
std::shared_ptr<TxnWal> open_wal(const std::filesystem::path& path) {
  auto wal = TxnWal::open(path);
  if (!wal.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), wal.error().to_string().c_str());
    std::abort();
  }
  return std::move(*wal);
}

// A Data record of exactly `record_size` bytes.
TxnWalEntry data_record(size_t record_size) {
  // The 8 is the length of "key-0000". record_size must be at least kWalRecordOverhead + 8,
  // because the unsigned subtraction would otherwise wrap to a huge length.
  return TxnWalEntry{"key-0000",
                     std::string(record_size - lirndb_storage::kWalRecordOverhead - 8, 'v'), 1, 1,
                     lirndb_core::to_byte(WalRecordType::Data)};
}

void BM_AppendNoSync(benchmark::State& state) {
  BenchDir dir;
  auto wal = open_wal(dir / "wal.log");
  const TxnWalEntry e = data_record(static_cast<size_t>(state.range(0)));
  // Adds back what data_record subtracted, so this equals state.range(0).
  const size_t size = e.key.size() + e.value.size() + lirndb_storage::kWalRecordOverhead;
  uint64_t since_truncate = 0;
  for (auto _ : state) {
    if (!wal->append(e).ok()) state.SkipWithError("append failed");
    since_truncate += size;
    // The limit is 536,870,912 bytes. With 64 KiB records, 8,192 appends reach it exactly and the
    // 8,193rd passes it and truncates, with the timer paused so that the truncation is not
    // measured.
    if (since_truncate > (512u << 20)) {  // keep the file bounded
      state.PauseTiming();
      if (!wal->truncate().ok()) state.SkipWithError("truncate failed");
      since_truncate = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_AppendNoSync)->Arg(100)->Arg(1024)->Arg(64 << 10);

// The peer of the appends: write() of 256 KiB chunks (the writer's flush
// size) to a file on the same file system, without sync.
void BM_RawWrite256K(benchmark::State& state) {
  BenchDir dir;
  const auto path = dir / "raw.log";
  auto opened = lirndb_core::open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!opened.ok()) std::abort();
  // Borrowed: opened still owns the descriptor and must outlive the loop.
  const int fd = opened->get();
  const std::string chunk(TxnWal::kWriterBufferSize, 'r');
  uint64_t since_truncate = 0;
  for (auto _ : state) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      state.SkipWithError("write failed");
    }
    since_truncate += chunk.size();
    if (since_truncate > (512u << 20)) {
      state.PauseTiming();
      // O_APPEND makes the next write land at the new end, offset 0. With a plain descriptor the
      // old offset would remain and the file would regrow with a hole in front.
      if (::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
      since_truncate = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_RawWrite256K);

// The same, through per-transaction buffers copied in at commit.
void BM_AppendBufferNoSync(benchmark::State& state) {
  BenchDir dir;
  auto wal = open_wal(dir / "wal.log");
  // Filled once, before timing, with ten records sized as data_record(100) sizes its own. Every
  // iteration appends this same buffer, so the cost of filling it is not in the figure.
  TxnWalBuffer buf(1);
  const std::string value(100 - lirndb_storage::kWalRecordOverhead - 8, 'v');
  for (int i = 0; i < 10; ++i) {
    if (!buf.append("key-0000", value).ok()) std::abort();
  }
  uint64_t since_truncate = 0;
  for (auto _ : state) {
    if (!wal->append_buffer(buf).ok()) state.SkipWithError("append failed");
    since_truncate += buf.bytes().size();
    if (since_truncate > (512u << 20)) {
      state.PauseTiming();
      if (!wal->truncate().ok()) state.SkipWithError("truncate failed");
      since_truncate = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.bytes().size()));
}
BENCHMARK(BM_AppendBufferNoSync);

// One sync per record, with no grouping, so each iteration waits for the device once, as in
// BM_RawWriteFdatasync100.
void BM_AppendSync100(benchmark::State& state) {
  BenchDir dir;
  auto wal = open_wal(dir / "wal.log");
  const TxnWalEntry e = data_record(100);
  for (auto _ : state) {
    if (!wal->append(e).ok() || !wal->sync().ok()) state.SkipWithError("append/sync failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Waiting for the device uses almost no CPU time, which rates are divided by unless real time is
// asked for; without UseRealTime the rate would come out far too high.
BENCHMARK(BM_AppendSync100)->UseRealTime()->MinTime(2.0);

void BM_RawWriteFdatasync100(benchmark::State& state) {
  BenchDir dir;
  const auto path = dir / "raw.log";
  auto opened = lirndb_core::open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!opened.ok()) std::abort();
  const int fd = opened->get();
  const std::string record(100, 'r');
  for (auto _ : state) {
    // Each write extends the file, so fdatasync has to make the new size durable as well as the
    // data.
    if (::write(fd, record.data(), record.size()) != 100 || ::fdatasync(fd) != 0) {
      state.SkipWithError("write/fdatasync failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RawWriteFdatasync100)->UseRealTime()->MinTime(2.0);

// Replay of a log of range(0) MiB: transactions of ten 1 KiB writes each.
void BM_Replay(benchmark::State& state) {
  BenchDir dir;
  const auto path = dir / "wal.log";
  const uint64_t target = static_cast<uint64_t>(state.range(0)) << 20;
  {
    // Scoped to this block, so the writing handle is released before the same path is opened again
    // below.
    auto wal = open_wal(path);
    const std::string value(1024, 'v');
    uint64_t written = 0;
    while (written < target) {
      const uint64_t id = wal->fetch_next_txn_id();
      TxnWalBuffer buf(id);
      for (int i = 0; i < 10; ++i) {
        // written grows by far more than ten per transaction, so keys do not repeat between
        // transactions.
        if (!buf.append("key-" + std::to_string(written + i), value).ok()) std::abort();
      }
      // The begin marker, the writes and the commit marker carry the same id and go in this order;
      // replay reports the number of committed transactions.
      if (!wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, id)).ok() ||
          !wal->append_buffer(buf).ok() ||
          !wal->append(TxnWalEntry::marker(WalRecordType::TxnCommit, id)).ok()) {
        std::abort();
      }
      // A marker is counted as overhead alone. The loop stops at the first transaction that
      // reaches target, so the log may exceed it by part of one.
      written += buf.bytes().size() + 2 * lirndb_storage::kWalRecordOverhead;
    }
    if (!wal->sync().ok()) std::abort();
  }
  // Opening scans the whole file once (counter recovery), warming the cache.
  const auto t0 = std::chrono::steady_clock::now();
  auto wal = open_wal(path);
  const double open_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Both rates use the size on disk, not the running count in written.
  const uint64_t bytes = std::filesystem::file_size(path);
  state.counters["open_scan_MB/s"] = static_cast<double>(bytes) / 1e6 / open_s;
  for (auto _ : state) {
    // The log is left as it is, so each iteration replays the same bytes. The result dies inside
    // the loop body, so freeing it is timed too.
    auto r = wal->replay_for_recovery();
    if (!r.ok()) state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(r->writes.data());
    state.counters["committed"] = static_cast<double>(r->committed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// A fixed iteration count spares the trial calls that would otherwise look for one, each of which
// would write the whole log again.
BENCHMARK(BM_Replay)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints the usual table, then the log's sync rate as a share of the raw
// write + fdatasync rate measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // A run that sets neither counter leaves no entry; a later run of the same name overwrites
      // the earlier rate.
      for (const char* c : {"items_per_second", "bytes_per_second"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Runs after the last benchmark, when both sides of each ratio have been collected.
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto rate = [&](const char* prefix) {
      for (const auto& [name, r] : rates_) {
        // A prefix match, because the library adds settings such as the minimum time to the name.
        // "BM_AppendNoSync/100" does not catch "BM_AppendNoSync/1024", which differs at the third
        // digit.
        if (name.rfind(prefix, 0) == 0) return r;
      }
      return 0.0;
    };
    const double raw_write = rate("BM_RawWrite256K");
    for (const char* name : {"BM_AppendNoSync/100", "BM_AppendNoSync/1024", "BM_AppendNoSync/65536",
                             "BM_AppendBufferNoSync"}) {
      const double r = rate(name);
      // A benchmark left out by the filter has rate 0; its line is skipped, which also avoids
      // dividing by zero.
      if (r > 0 && raw_write > 0) {
        std::printf("%s %.0f MB/s, raw 256 KiB writes %.0f MB/s, ratio %.2f\n", name, r / 1e6,
                    raw_write / 1e6, r / raw_write);
      }
    }
    const double wal = rate("BM_AppendSync100"), raw = rate("BM_RawWriteFdatasync100");
    // For example, 800 appends/s against 1,000 raw writes/s prints a ratio of 0.80.
    if (wal > 0 && raw > 0) {
      std::printf("append+sync %.0f/s, raw write+fdatasync %.0f/s, ratio %.2f\n", wal, raw,
                  wal / raw);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever remains is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The reporter passed here replaces the default console one, which is why its overrides call
  // ConsoleReporter to keep the usual table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

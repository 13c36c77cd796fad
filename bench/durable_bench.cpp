// Durable commits, point gets and reopen time of the storage engine, side by
// side with RocksDB (WriteOptions.sync = true) and a raw write + fdatasync
// loop on the same file system, in one run.
//
// Usage: bench_durable_bench [dir] [seconds per commit run] [reopen log MiB]
// The directory defaults to a fresh one under the system temp directory.
// LIRNDB_BENCH_COMMITS_ONLY (set) runs the durable-commit rows alone;
// LIRNDB_BENCH_ROUNDS (default 3) is the number of their rounds, and
// LIRNDB_BENCH_ONLY_16 (set) leaves out their 1-thread rows. Each commit
// row prints its commits and, counted by the kernel for that run alone, its
// sched_yield and futex calls and its syncs per commit; the LirnDB rows also
// their group-commit flushes per commit.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include "bench/bench_dir.h"
#include "bench/run_for.h"
#include "lirndb-core/posix_file.h"
#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/group_commit.h"
#include "tests/storage/support/durable_storage_peer.h"

namespace {

using lirndb_storage::Database;
using lirndb_storage::DatabaseConfig;
using lirndb_storage::TxnHandle;
using Clock = std::chrono::steady_clock;
using lirndb_bench::run_for;

constexpr size_t kKeyLen = 16;
constexpr size_t kValueLen = 100;

std::string make_key(uint64_t i) {
  char buf[kKeyLen + 1];
  std::snprintf(buf, sizeof buf, "k%015llu", static_cast<unsigned long long>(i));
  return std::string(buf, kKeyLen);
}

const std::string& value100() {
  static const std::string v(kValueLen, 'v');
  return v;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::shared_ptr<Database> open_lirn(const std::filesystem::path& dir) {
  auto db = Database::open_with_config(dir, DatabaseConfig{});
  if (!db.ok()) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(db).value();
}

std::unique_ptr<rocksdb::DB> open_rocks(const std::filesystem::path& dir, bool big_cache) {
  rocksdb::Options o;
  o.create_if_missing = true;
  if (big_cache) {
    rocksdb::BlockBasedTableOptions t;
    t.block_cache = rocksdb::NewLRUCache(2ull << 30);
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  }
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(o, dir.string(), &db);
  if (!s.ok()) {
    std::fprintf(stderr, "rocksdb open failed: %s\n", s.ToString().c_str());
    std::exit(1);
  }
  return std::unique_ptr<rocksdb::DB>(db);
}

// Commits made by the last commit run (both sides count theirs), and the
// group-commit flushes of the last LirnDB run.
std::atomic<uint64_t> g_commits{0};
uint64_t g_flushes = 0;

// One LirnDB commit as the C interface's implicit transaction makes it (as
// lirndb_put does): a read-write transaction, one put, commit.
double lirn_commits(const std::filesystem::path& dir, int threads, double secs) {
  std::filesystem::remove_all(dir);
  auto db = open_lirn(dir);
  g_commits = 0;
  const auto& gc = lirndb_storage::raw(*db).group_commit();
  const uint64_t flushes_before = gc ? gc->flush_count() : 0;
  const double rate = run_for(threads, secs, [&](int t, uint64_t n) {
    auto id = db->begin(lirndb_storage::kModeReadWrite);
    if (!id.ok()) return false;
    TxnHandle h{*id, *id};
    if (!db->put(h, make_key((static_cast<uint64_t>(t) << 40) | n), value100()).ok()) return false;
    if (!db->commit(h).ok()) return false;
    g_commits.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  g_flushes = gc ? gc->flush_count() - flushes_before : 0;
  return rate;
}

double rocks_commits(const std::filesystem::path& dir, int threads, double secs) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto db = open_rocks(dir, false);
  rocksdb::WriteOptions w;
  w.sync = true;
  g_commits = 0;
  return run_for(threads, secs, [&](int t, uint64_t n) {
    if (!db->Put(w, make_key((static_cast<uint64_t>(t) << 40) | n), value100()).ok()) return false;
    g_commits.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
}

// The physical limit: append one record-sized buffer and fdatasync, in a loop.
double raw_fdatasync(const std::filesystem::path& dir, double secs) {
  std::filesystem::create_directories(dir);
  auto path = dir / "raw.log";
  auto opened = lirndb_core::open_file(path, O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, 0644);
  if (!opened.ok()) return 0;
  const int fd = opened->get();
  // A transaction's records: begin (33), data (33 + 16 + 100), commit (33).
  std::string rec(33 + 33 + kKeyLen + kValueLen + 33, 'r');
  g_commits = 0;
  double r = run_for(1, secs, [&](int, uint64_t) {
    if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return false;
    if (::fdatasync(fd) != 0) return false;
    g_commits.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  return r;
}

// Counts one system call of this process from the kernel's own tracepoint
// (sys_enter_<name>), for the calling thread and every thread it starts
// afterwards; the threads' counts are summed in once they have exited. The
// same count for every side, whatever waits or syncs it uses. Reads -1 when
// the tracepoint cannot be opened (no tracefs, or not permitted).
class SyscallCount {
 public:
  explicit SyscallCount(const char* name) {
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream in(std::string(root) + "/events/syscalls/sys_enter_" + name + "/id");
      uint64_t id = 0;
      if (!(in >> id)) continue;
      perf_event_attr a;
      std::memset(&a, 0, sizeof a);
      a.type = PERF_TYPE_TRACEPOINT;
      a.size = sizeof a;
      a.config = id;
      a.inherit = 1;
      fd_.reset(
          static_cast<int>(::syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC)));
      return;
    }
  }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;

  int64_t read() const {
    uint64_t v = 0;
    if (!fd_.valid() || ::read(fd_.get(), &v, sizeof v) != static_cast<ssize_t>(sizeof v))
      return -1;
    return static_cast<int64_t>(v);
  }

 private:
  lirndb_core::Fd fd_;
};

// What one side did in one or more commit runs: commits, seconds, and its
// yields, futex calls (sleeps and wakes, also those of contended mutexes)
// and syncs (fsync + fdatasync), counted over the whole of each run (set-up,
// workers and harness); -1 where the kernel's count is not available.
struct SideRun {
  uint64_t commits = 0;
  double seconds = 0;
  int64_t yields = 0, futexes = 0, syncs = 0;
  int64_t flushes = -1;  // LirnDB group-commit flushes

  double rate() const { return seconds > 0 ? static_cast<double>(commits) / seconds : 0; }
  double per_commit(int64_t count) const {
    return count < 0
               ? -1.0
               : static_cast<double>(count) / static_cast<double>(std::max<uint64_t>(commits, 1));
  }
  void add(const SideRun& o) {
    auto sum = [](int64_t& a, int64_t b) { a = a < 0 || b < 0 ? -1 : a + b; };
    commits += o.commits;
    seconds += o.seconds;
    sum(yields, o.yields);
    sum(futexes, o.futexes);
    sum(syncs, o.syncs);
    if (o.flushes >= 0) flushes = std::max<int64_t>(flushes, 0) + o.flushes;
  }
};

// One commit run of `run` (which returns commits per second and leaves its
// commits in g_commits), with its system calls counted.
template <class Run>
SideRun measure(Run run) {
  SyscallCount yields("sched_yield"), futexes("futex"), fsyncs("fsync"), fdatasyncs("fdatasync");
  SideRun out;
  const double rate = run();
  out.commits = g_commits.load();
  out.seconds = rate > 0 ? static_cast<double>(out.commits) / rate : 0;
  const int64_t fs = fsyncs.read(), fds = fdatasyncs.read();
  out.yields = yields.read();
  out.futexes = futexes.read();
  out.syncs = fs < 0 || fds < 0 ? -1 : fs + fds;
  return out;
}

void print_side(const char* name, int threads, const SideRun& r) {
  std::printf(
      "  %-8s %2d thread(s): %9.0f /s  %8llu commits  per commit: %6.3f yields  %6.3f futex"
      "  %6.3f syncs",
      name, threads, r.rate(), static_cast<unsigned long long>(r.commits), r.per_commit(r.yields),
      r.per_commit(r.futexes), r.per_commit(r.syncs));
  if (r.flushes >= 0) std::printf("  %6.3f flushes", r.per_commit(r.flushes));
  std::printf("\n");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [min-max]" of v.
std::string spread(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[160];
  std::string f = std::string(fmt) + " [" + fmt + "-" + fmt + "]";
  std::snprintf(buf, sizeof buf, f.c_str(), median(v), *lo, *hi);
  return buf;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The durable-commit rows: `rounds` rounds, each the raw floor and both
// sides at 1 thread, then both sides at 16 threads, then the medians over
// the rounds. Within a round the sides take turns in short slices (each
// side `secs` in all, its slices summed: 24 slices at 1 thread, 6 at 16), so
// that the disk's drift over seconds falls on every side alike.
void durable_commits(const std::filesystem::path& root, double secs, int rounds, bool only16) {
  std::printf("durable commits (one put per commit), load average %s\n", load_average().c_str());
  struct Series {
    std::vector<double> rate, ratio, yields, futexes, syncs;
    void add(const SideRun& r, double peer_rate) {
      rate.push_back(r.rate());
      ratio.push_back(peer_rate > 0 ? r.rate() / peer_rate : 0);
      yields.push_back(r.per_commit(r.yields));
      futexes.push_back(r.per_commit(r.futexes));
      syncs.push_back(r.per_commit(r.syncs));
    }
  };
  // The disk's rate swings by 2x and more within seconds here: the 1-thread
  // rows, whose ratio to the floor is the figure, take many short turns.
  auto slices_of = [](int threads) { return threads == 1 ? 24 : 6; };
  Series raw, lirn[2], rocks[2];
  const int kThreads[2] = {1, 16};
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    for (int i = only16 ? 1 : 0; i < 2; ++i) {
      const int threads = kThreads[i];
      const int slices = slices_of(threads);
      const double slice = secs / slices;
      SideRun fl, l, r;
      auto run_raw = [&] { fl.add(measure([&] { return raw_fdatasync(root / "raw", slice); })); };
      auto run_lirn = [&] {
        SideRun part = measure([&] { return lirn_commits(root / "lirn_commit", threads, slice); });
        part.flushes = static_cast<int64_t>(g_flushes);
        l.add(part);
      };
      auto run_rocks = [&] {
        r.add(measure([&] { return rocks_commits(root / "rocks_commit", threads, slice); }));
      };
      for (int k = 0; k < slices; ++k) {
        // Every order of the sides in turn.
        if (threads == 1 && k % 3 == 0) run_raw();
        if (k % 2 == 0) {
          run_lirn();
          run_rocks();
        } else {
          run_rocks();
          run_lirn();
        }
        if (threads == 1 && k % 3 != 0) run_raw();
      }
      if (threads == 1) {
        print_side("raw", 1, fl);
        raw.add(fl, fl.rate());
      }
      print_side("lirndb", threads, l);
      print_side("rocksdb", threads, r);
      lirn[i].add(l, threads == 1 ? fl.rate() : r.rate());
      rocks[i].add(r, r.rate());
    }
  }
  std::printf("medians of %d round(s) [min-max], load average %s\n", rounds,
              load_average().c_str());
  auto row = [](const char* name, int threads, const Series& s, const char* vs) {
    std::printf("  %-8s %2d thread(s): %s /s", name, threads, spread(s.rate, "%.0f").c_str());
    if (vs) std::printf("  %s %s", vs, spread(s.ratio, "%.2f").c_str());
    std::printf("  yields %s  futex %s  syncs %s per commit\n", spread(s.yields, "%.3f").c_str(),
                spread(s.futexes, "%.3f").c_str(), spread(s.syncs, "%.3f").c_str());
  };
  if (!only16) row("raw", 1, raw, nullptr);
  for (int i = only16 ? 1 : 0; i < 2; ++i) {
    row("lirndb", kThreads[i], lirn[i], kThreads[i] == 1 ? "x raw" : "x rocksdb");
    row("rocksdb", kThreads[i], rocks[i], nullptr);
  }
}

constexpr uint64_t kGetKeys = 1000000;

double lirn_gets(Database& db, int threads, double secs) {
  return run_for(threads, secs, [&](int t, uint64_t n) {
    thread_local std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
    thread_local TxnHandle h{0, 0};
    if (n % 1000 == 0) {
      if (h.txn_id != 0) (void)db.commit(h);
      uint64_t id = *db.begin(lirndb_storage::kModeReadOnly);
      h = TxnHandle{id, id};
    }
    auto v = db.get(h, make_key(rng() % kGetKeys));
    return v.ok() && v->has_value();
  });
}

double rocks_gets(rocksdb::DB& db, int threads, double secs) {
  return run_for(threads, secs, [&](int t, uint64_t) {
    thread_local std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
    thread_local std::string v;
    return db.Get(rocksdb::ReadOptions(), make_key(rng() % kGetKeys), &v).ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = lirndb_bench::bench_root_dir(argc, argv);
  const double secs = argc > 2 ? std::atof(argv[2]) : 3.0;
  const uint64_t reopen_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  std::printf("directory %s (same file system for every peer)\n", root.c_str());

  // Durable commits.
  const char* rounds_env = std::getenv("LIRNDB_BENCH_ROUNDS");
  durable_commits(root, secs, rounds_env ? std::max(1, std::atoi(rounds_env)) : 3,
                  std::getenv("LIRNDB_BENCH_ONLY_16") != nullptr);
  if (std::getenv("LIRNDB_BENCH_COMMITS_ONLY")) {
    std::filesystem::remove_all(root);
    return 0;
  }

  // Point gets on 1M keys, all data in memory for both.
  {
    std::filesystem::remove_all(root / "lirn_get");
    DatabaseConfig cfg;
    auto db = *Database::open_with_config(root / "lirn_get", cfg);
    for (uint64_t i = 0; i < kGetKeys;) {
      uint64_t id = *db->begin(lirndb_storage::kModeWriteOnly);
      TxnHandle h{id, id};
      for (uint64_t end = std::min(kGetKeys, i + 10000); i < end; ++i) {
        (void)db->put(h, make_key(i), value100());
      }
      (void)db->commit(h);
    }
    std::filesystem::remove_all(root / "rocks_get");
    auto rdb = open_rocks(root / "rocks_get", true);
    rocksdb::WriteOptions w;
    for (uint64_t i = 0; i < kGetKeys; ++i) (void)rdb->Put(w, make_key(i), value100());
    (void)rdb->Flush(rocksdb::FlushOptions());
    (void)rocks_gets(*rdb, 8, 1.0);  // warm the block cache
    for (int threads : {1, 8}) {
      double l = lirn_gets(*db, threads, secs);
      double r = rocks_gets(*rdb, threads, secs);
      std::printf(
          "point gets 1M keys, %d thread(s): lirndb %10.0f /s  rocksdb %10.0f /s  ratio %.2f\n",
          threads, l, r, l / r);
    }
  }

  // Reopen time: a log of reopen_mib MiB (1 KiB values over 100k keys).
  {
    auto dir = root / "lirn_reopen";
    std::filesystem::remove_all(dir);
    DatabaseConfig cfg;
    cfg.group_commit = 0;
    cfg.sync_mode = 0;
    {
      auto db = *Database::open_with_config(dir, cfg);
      std::string v(1024, 'x');
      const uint64_t target = reopen_mib << 20;
      uint64_t n = 0;
      while (std::filesystem::file_size(dir / "wal.log") < target) {
        uint64_t id = *db->begin(lirndb_storage::kModeWriteOnly);
        TxnHandle h{id, id};
        for (int i = 0; i < 1000; ++i, ++n) (void)db->put(h, make_key(n % 100000), v);
        (void)db->commit(h);
      }
      (void)db->shutdown();
    }
    uint64_t size = std::filesystem::file_size(dir / "wal.log");
    auto t0 = Clock::now();
    auto db = *Database::open_with_config(dir, cfg);
    double t = seconds_since(t0);
    std::printf("reopen of a %.0f MiB log: %.2f s (%.0f MiB/s)\n",
                static_cast<double>(size) / (1 << 20), t,
                static_cast<double>(size) / (1 << 20) / t);
  }
  std::filesystem::remove_all(root);
  return 0;
}

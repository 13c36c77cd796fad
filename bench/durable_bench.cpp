// Durable commits, point gets and reopen time of the storage engine, side by
// side with RocksDB (WriteOptions.sync = true) and a raw write + fdatasync
// loop on the same file system, in one run.
//
// Usage: bench_durable_bench [dir] [seconds per commit run] [reopen log MiB]
// The directory defaults to a fresh one under the system temp directory.
// LIRNDB_BENCH_COMMITS_ONLY (non-zero) runs the durable-commit rows alone;
// LIRNDB_BENCH_SIDE (lirndb or rocksdb at 16 threads, or raw) runs only that
// side of them, so that a system-call count (strace -f -c) sees one side.
// Each commit row also prints how many commits it made, and the LirnDB rows
// how many group-commit flushes (one fsync each) they took.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

double lirn_commits(const std::filesystem::path& dir, int threads, double secs) {
  std::filesystem::remove_all(dir);
  auto db = open_lirn(dir);
  g_commits = 0;
  const auto& gc = lirndb_storage::raw(*db).group_commit();
  const uint64_t flushes_before = gc ? gc->flush_count() : 0;
  const double rate = run_for(threads, secs, [&](int t, uint64_t n) {
    auto id = db->begin(lirndb_storage::kModeWriteOnly);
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
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  // A transaction's records: begin (33), data (33 + 16 + 100), commit (33).
  std::string rec(33 + 33 + kKeyLen + kValueLen + 33, 'r');
  double r = run_for(1, secs, [&](int, uint64_t) {
    if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return false;
    return ::fdatasync(fd) == 0;
  });
  ::close(fd);
  return r;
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
  const char* side_env = std::getenv("LIRNDB_BENCH_SIDE");
  const std::string side = side_env ? side_env : "";
  const bool commits_only = side_env || std::getenv("LIRNDB_BENCH_COMMITS_ONLY");
  if (!side.empty()) {
    for (int threads : {1, 16}) {
      if ((side == "raw") != (threads == 1)) continue;  // raw: 1 thread; the peers: 16
      const double rate = side == "raw"       ? raw_fdatasync(root / "raw", secs)
                          : side == "rocksdb" ? rocks_commits(root / "rocks_commit", threads, secs)
                                              : lirn_commits(root / "lirn_commit", threads, secs);
      std::printf("%s, %2d thread(s): %10.0f /s, %llu commits", side.c_str(), threads, rate,
                  side == "raw" ? 0ull : static_cast<unsigned long long>(g_commits.load()));
      if (side == "lirndb")
        std::printf(", %llu flushes", static_cast<unsigned long long>(g_flushes));
      std::printf("\n");
    }
    std::filesystem::remove_all(root);
    return 0;
  }
  double raw = raw_fdatasync(root / "raw", secs);
  std::printf("raw write+fdatasync, 1 thread:   %10.0f /s\n", raw);
  for (int threads : {1, 16}) {
    double l = lirn_commits(root / "lirn_commit", threads, secs);
    const uint64_t lc = g_commits.load();
    const uint64_t lf = g_flushes;
    double r = rocks_commits(root / "rocks_commit", threads, secs);
    const uint64_t rc = g_commits.load();
    std::printf(
        "durable commits, %2d thread(s): lirndb %10.0f /s  rocksdb %10.0f /s  ratio %.2f  "
        "(commits %llu / %llu)",
        threads, l, r, l / r, static_cast<unsigned long long>(lc),
        static_cast<unsigned long long>(rc));
    if (threads == 1) std::printf("  vs raw %.2f", l / raw);
    if (lc > 0) std::printf("  lirndb flushes per commit %.3f", static_cast<double>(lf) / lc);
    std::printf("\n");
  }
  if (commits_only) {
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

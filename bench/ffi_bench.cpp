// The cost of the database C interface over the C++ Database it wraps, in
// one run: durable one-key commits (lirndb_put + lirndb_commit against
// Database::put + Database::commit) at 1 and 16 threads, and point gets at
// 1M keys (lirndb_get against Database::get) in one long read-only
// transaction. Default configuration (group commit, adaptive sync), 16-byte
// keys, 100-byte values. Each figure is the median of 3 runs, C and C++
// runs interleaved.
//
// Usage: bench_ffi_bench [dir] [seconds per commit run] [keys]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/run_for.h"
#include "lirndb-storage/src/database.h"
#include "lirndb.h"

namespace {

using lirndb_storage::Database;
using Clock = std::chrono::steady_clock;

// The letter and 15 zero-padded digits make every key 16 bytes: 42 becomes k000000000000042. The
// 17th byte of buf holds the terminator. Numbers must stay below 10^15, or snprintf cuts off their
// last digits and different numbers share a key.
std::string make_key(uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "k%015llu", static_cast<unsigned long long>(i));
  return std::string(buf, 16);
}

const std::string kValue(100, 'v');
const uint8_t* u8(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// A failed open ends the process, so callers use the result without checking it.
std::shared_ptr<Database> open_cpp(const std::filesystem::path& dir) {
  auto db = Database::open_with_config(dir, lirndb_storage::DatabaseConfig{});
  if (!db.ok()) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(db).value();
}

DatabaseHandle* open_c(const std::filesystem::path& dir) {
  DatabaseHandle* db = lirndb_open(dir.c_str());
  if (db == nullptr) {
    std::fprintf(stderr, "lirndb_open failed\n");
    std::exit(1);
  }
  return db;
}

// Each run starts from an empty directory, so no run inherits the log or data of the one before.
// The database is released on return.
double cpp_commits(const std::filesystem::path& dir, int threads, double secs) {
  std::filesystem::remove_all(dir);
  auto db = open_cpp(dir);
  return lirndb_bench::run_for(threads, secs, [&](int t, uint64_t n) {
    auto id = db->begin(lirndb_storage::kModeReadWrite);
    if (!id.ok()) return false;
    lirndb_storage::TxnHandle h{*id, *id};
    // The thread index sits above bit 40, so threads write disjoint keys while n stays below 2^40:
    // t = 1, n = 5 gives 1099511627781. Index 15 still needs only 14 digits, within what make_key
    // can hold.
    if (!db->put(h, make_key(static_cast<uint64_t>(t) << 40 | n), kValue).ok()) return false;
    return db->commit(h).ok();
  });
}

double c_commits(const std::filesystem::path& dir, int threads, double secs) {
  std::filesystem::remove_all(dir);
  DatabaseHandle* db = open_c(dir);
  // The rate is held in a variable because the handle has to be closed by hand after the run,
  // where cpp_commits leaves that to its shared_ptr.
  double rate = lirndb_bench::run_for(threads, secs, [&](int t, uint64_t n) {
    TxnHandle h = lirndb_begin_txn(db);
    const std::string k = make_key(static_cast<uint64_t>(t) << 40 | n);
    if (lirndb_put(db, h, u8(k), k.size(), u8(kValue), kValue.size()) != 0) return false;
    return lirndb_commit(db, h).status == 0;
  });
  lirndb_close(db);
  return rate;
}

// Sorts its own copy, so the caller's order is kept. The list must not be empty; of 3 values it
// returns index 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root = argc > 1
                                   ? std::filesystem::path(argv[1])
                                   : std::filesystem::temp_directory_path() / "lirndb-ffi-bench";
  const double secs = argc > 2 ? std::atof(argv[2]) : 3.0;
  const uint64_t keys = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
  // Everything under root is deleted here and again at the end, so a directory given on the
  // command line must hold nothing worth keeping.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);

  std::printf("durable commits, one 16 B key + 100 B value each, median of 3 (commits/s)\n");
  std::printf("%8s %14s %14s %8s\n", "threads", "C interface", "C++ Database", "ratio");
  for (int threads : {1, 16}) {
    std::vector<double> c, cpp;
    for (int r = 0; r < 3; ++r) {
      c.push_back(c_commits(root / "c", threads, secs));
      cpp.push_back(cpp_commits(root / "cpp", threads, secs));
    }
    std::printf("%8d %14.0f %14.0f %8.3f\n", threads, median(c), median(cpp),
                median(c) / median(cpp));
  }

  // Point gets: the same keys loaded into both, read in random order.
  std::filesystem::remove_all(root / "c");
  std::filesystem::remove_all(root / "cpp");
  DatabaseHandle* cdb = open_c(root / "c");
  auto db = open_cpp(root / "cpp");
  // The inner loop advances i, in transactions of up to 10000 keys: 25000 keys load as 10000,
  // 10000 and 5000. Both databases get the same keys in the same batches.
  for (uint64_t i = 0; i < keys;) {
    TxnHandle h = lirndb_begin_txn(cdb);
    auto id = *db->begin(lirndb_storage::kModeReadWrite);
    lirndb_storage::TxnHandle t{id, id};
    for (uint64_t j = 0; j < 10000 && i < keys; ++j, ++i) {
      const std::string k = make_key(i);
      (void)lirndb_put(cdb, h, u8(k), k.size(), u8(kValue), kValue.size());
      (void)db->put(t, k, kValue);
    }
    (void)lirndb_commit(cdb, h);
    (void)db->commit(t);
  }
  std::vector<std::string> order;
  order.reserve(1000000);
  std::mt19937_64 rng(7);
  // Keys are built before the clock starts, so neither formatting nor random numbers are timed.
  // The fixed seed repeats the same order on every run, and the remainder keeps each key among
  // those loaded; it needs keys above 0.
  for (int i = 0; i < 1000000; ++i) order.push_back(make_key(rng() % keys));
  std::vector<double> c, cpp;
  for (int r = 0; r < 3; ++r) {
    TxnHandle h = lirndb_begin_read_only(cdb);
    auto t0 = Clock::now();
    uint64_t found = 0;
    for (const std::string& k : order) {
      uint8_t* out;
      size_t len;
      if (lirndb_get(cdb, h, u8(k), k.size(), &out, &len) == 0) {
        ++found;
        // A successful get hands over a buffer that is given back here, inside the timed loop, so
        // the C figure includes that cost. out and len are read only after a 0 return.
        lirndb_free_bytes(out, len);
      }
    }
    c.push_back(static_cast<double>(order.size()) /
                std::chrono::duration<double>(Clock::now() - t0).count());
    (void)lirndb_commit(cdb, h);
    // This transaction begins before the clock is reset and commits after the rate is taken, so
    // only the gets are timed.
    auto id = *db->begin(lirndb_storage::kModeReadOnly);
    lirndb_storage::TxnHandle t{id, id};
    t0 = Clock::now();
    for (const std::string& k : order) found += db->get(t, k)->has_value();
    cpp.push_back(static_cast<double>(order.size()) /
                  std::chrono::duration<double>(Clock::now() - t0).count());
    (void)db->commit(t);
    // found runs across both loops, so a full round gives 2000000. A shortfall is reported but the
    // figures are still printed.
    if (found != 2 * order.size())
      std::fprintf(stderr, "missing keys: %llu\n", (unsigned long long)found);
  }
  std::printf("\npoint gets at %llu keys, 1 thread, median of 3 (gets/s)\n",
              static_cast<unsigned long long>(keys));
  std::printf("%14s %14s %8s\n", "lirndb_get", "Database::get", "ratio");
  std::printf("%14.0f %14.0f %8.3f\n", median(c), median(cpp), median(c) / median(cpp));
  // Both databases are let go before their directories are removed.
  lirndb_close(cdb);
  db.reset();
  std::filesystem::remove_all(root);
  return 0;
}

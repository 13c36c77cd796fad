// Point gets on 1M keys held in memory, uniform random, beside LMDB and
// RocksDB in one run. Every reader thread keeps one long read-only
// transaction (LMDB: an MDB_RDONLY transaction; RocksDB: a snapshot) for the
// whole measurement. Each engine copies the value it finds into a string.
//
// Usage: bench_point_get_bench [dir] [seconds per run] [runs] [threads,...] [lirndb-only]
// Defaults: a fresh directory under the system temp directory, 1 s, 5 runs,
// 1,2,4,6,8 threads. A fifth argument "lirndb-only" leaves the peers out (for
// profiling; the ratios then read 0). Start it under `taskset -c <cpus>`: reader t is pinned
// to the t-th CPU of the process's affinity set (wrapping around). Runs of
// the three engines alternate, so drift in the machine's load spreads over
// all of them. Prints, per thread count, the median and the range of each
// engine, and LirnDB's ratio to the others (medians, and every run's own).
#include <lmdb.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
#include "lirndb-storage/src/mvcc_in_memory.h"

namespace {

using lirndb_storage::Database;
using lirndb_storage::DatabaseConfig;
using lirndb_storage::TxnHandle;

constexpr uint64_t kKeys = 1000000;
constexpr size_t kValueLen = 100;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "point_get_bench: %s\n", what.c_str());
  std::exit(1);
}

// The zero padding makes byte order equal numeric order, so the list comes out sorted. Key 42 is
// "k000000000000042", 16 bytes; the 17th byte of the buffer holds the terminator that snprintf
// writes and emplace_back leaves out.
std::vector<std::string> make_keys() {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  char buf[17];
  for (uint64_t i = 0; i < kKeys; ++i) {
    std::snprintf(buf, sizeof buf, "k%015llu", static_cast<unsigned long long>(i));
    keys.emplace_back(buf, 16);
  }
  return keys;  // ascending: LMDB loads them with MDB_APPEND
}

const std::string& value100() {
  static const std::string v(kValueLen, 'v');
  return v;
}

// Advances the caller's state by a fixed odd step and mixes a copy of it into the result. Each
// reader owns its state, so drawing a key touches no shared memory and adds little to the time of
// a get.
uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Lists the CPUs in ascending order. main calls this before any worker is started, so the list
// reflects the affinity the process was launched with and not the single CPU a worker later pins
// itself to.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) die("sched_getaffinity failed");
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One engine as the benchmark drives it: a reader per thread, made on that
// thread before the clock starts, and a get that copies the value into *out.
class Engine {
 public:
  // main owns the engines through pointers to this base, so the virtual destructor is what lets
  // each one close its store.
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  // A reader refers to state its engine owns, so it has to be destroyed before the engine is.
  struct Reader {
    virtual ~Reader() = default;
    virtual bool get(const std::string& key, std::string* out) = 0;
  };
  virtual std::unique_ptr<Reader> reader() = 0;
};

class LirnEngine : public Engine {
 public:
  LirnEngine(const std::filesystem::path& dir, const std::vector<std::string>& keys) {
    auto db = Database::open_with_config(dir, DatabaseConfig{});
    if (!db.ok()) die("lirndb open: " + db.error().to_string());
    db_ = std::move(db).value();
    // The outer loop has no step of its own: the inner loop advances i. Each pass commits up to
    // 10,000 puts, so a million keys load in 100 transactions and none holds the whole data set.
    for (uint64_t i = 0; i < kKeys;) {
      const uint64_t id = *db_->begin(lirndb_storage::kModeWriteOnly);
      TxnHandle h{id, id};
      for (uint64_t end = std::min(kKeys, i + 10000); i < end; ++i) {
        if (!db_->put(h, keys[i], value100()).ok()) die("lirndb put");
      }
      if (!db_->commit(h).ok()) die("lirndb commit");
    }
  }
  const char* name() const override { return "LirnDB"; }

  // The transaction begins in the constructor and is committed in the destructor, so the gets in
  // between pay nothing for begin or commit.
  struct LirnReader : Reader {
    Database& db;
    TxnHandle txn;
    explicit LirnReader(Database& d) : db(d) {
      const uint64_t id = *db.begin(lirndb_storage::kModeReadOnly);
      txn = TxnHandle{id, id};
    }
    ~LirnReader() override { (void)db.commit(txn); }
    bool get(const std::string& key, std::string* out) override {
      auto v = db.get(txn, key);
      // Two levels can fail here: the call itself, or a successful call that holds no value. Both
      // count as a miss for the caller.
      if (!v.ok() || !v->has_value()) return false;
      *out = std::move(**v);
      return true;
    }
  };
  std::unique_ptr<Reader> reader() override { return std::make_unique<LirnReader>(*db_); }

 private:
  std::shared_ptr<Database> db_;
};

class LmdbEngine : public Engine {
 public:
  LmdbEngine(const std::filesystem::path& dir, const std::vector<std::string>& keys) {
    std::filesystem::create_directories(dir);
    check(mdb_env_create(&env_), "env_create");
    // The map size is the upper limit of an LMDB store, and a put beyond it fails. Keys and values
    // come to about 116 MB, which leaves ample room for page overhead in 1 GiB.
    check(mdb_env_set_mapsize(env_, size_t{1} << 30), "set_mapsize");
    // LMDB accepts this setting only before the environment is opened. Each live reader takes one
    // slot, so 256 also bounds the thread counts that can be measured.
    check(mdb_env_set_maxreaders(env_, 256), "set_maxreaders");
    // MDB_NOSYNC skips the flush at commit. Only reads are measured and the store is deleted at
    // the end, so durability is not needed.
    check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0644), "env_open");
    MDB_txn* w;
    check(mdb_txn_begin(env_, nullptr, 0, &w), "txn_begin");
    check(mdb_dbi_open(w, nullptr, 0, &dbi_), "dbi_open");
    for (const std::string& k : keys) {
      MDB_val key{k.size(), const_cast<char*>(k.data())};
      MDB_val val{value100().size(), const_cast<char*>(value100().data())};
      // MDB_APPEND puts each key at the end of the tree without a search and rejects a key that is
      // out of order, so a change to the order of make_keys would stop the load here.
      check(mdb_put(w, dbi_, &key, &val, MDB_APPEND), "put");
    }
    check(mdb_txn_commit(w), "commit");
  }
  ~LmdbEngine() override { mdb_env_close(env_); }
  const char* name() const override { return "LMDB"; }

  struct LmdbReader : Reader {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    LmdbReader(MDB_env* env, MDB_dbi d) : dbi(d) {
      check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "reader txn_begin");
    }
    // Ending a read-only transaction by abort loses nothing. By default LMDB ties such a
    // transaction to its thread and allows one at a time there, so the warm-up reader has to be
    // gone before its thread could open another.
    ~LmdbReader() override { mdb_txn_abort(txn); }
    bool get(const std::string& k, std::string* out) override {
      MDB_val key{k.size(), const_cast<char*>(k.data())};
      MDB_val val;
      if (mdb_get(txn, dbi, &key, &val) != 0) return false;
      // The value found points into LMDB's memory map. Copying it out gives this engine the same
      // work as the others.
      out->assign(static_cast<const char*>(val.mv_data), val.mv_size);
      return true;
    }
  };
  std::unique_ptr<Reader> reader() override { return std::make_unique<LmdbReader>(env_, dbi_); }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
  }
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

class RocksEngine : public Engine {
 public:
  RocksEngine(const std::filesystem::path& dir, const std::vector<std::string>& keys) {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::BlockBasedTableOptions t;
    // The cache is far larger than the roughly 116 MB of keys and values, so blocks are not
    // evicted once they have been read.
    t.block_cache = rocksdb::NewLRUCache(size_t{2} << 30);
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    rocksdb::DB* db = nullptr;
    rocksdb::Status s = rocksdb::DB::Open(o, dir.string(), &db);
    if (!s.ok()) die("rocksdb open: " + s.ToString());
    db_.reset(db);
    rocksdb::WriteOptions w;
    // Without the log the loaded keys sit in memtables until they are flushed, so the load ends
    // with a flush and a compaction before any reads.
    w.disableWAL = true;
    for (const std::string& k : keys) {
      if (!db_->Put(w, k, value100()).ok()) die("rocksdb put");
    }
    (void)db_->Flush(rocksdb::FlushOptions());
    (void)db_->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
  }
  const char* name() const override { return "RocksDB"; }

  struct RocksReader : Reader {
    rocksdb::DB& db;
    const rocksdb::Snapshot* snap;
    rocksdb::ReadOptions ro;
    // Members are initialized in declaration order, and the snapshot is released through the same
    // db reference in the destructor.
    explicit RocksReader(rocksdb::DB& d) : db(d), snap(d.GetSnapshot()) { ro.snapshot = snap; }
    ~RocksReader() override { db.ReleaseSnapshot(snap); }
    bool get(const std::string& key, std::string* out) override {
      return db.Get(ro, db.DefaultColumnFamily(), key, out).ok();
    }
  };
  std::unique_ptr<Reader> reader() override { return std::make_unique<RocksReader>(*db_); }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};

// Gets per second over `threads` pinned readers for `secs` seconds.
double measure(Engine& e, const std::vector<std::string>& keys, const std::vector<int>& cpus,
               int threads, double secs) {
  // One call does 64 gets, which spreads the cost of whatever run_workers does between calls. The
  // result is scaled back at the end: 100,000 calls per second are 6.4 million gets per second.
  constexpr int kGetsPerCall = 64;
  std::atomic<bool> failed{false};
  const double calls = lirndb_bench::run_workers(threads, secs, [&](int t) {
    // Pinning comes before the reader is made, so its set-up already runs on the final CPU. With 5
    // CPUs, thread 5 wraps around to the first one.
    pin_to(cpus[static_cast<size_t>(t) % cpus.size()]);
    return [&, r = e.reader(), rng = uint64_t{0x1234567} * static_cast<uint64_t>(t + 1),
            value = std::string()](uint64_t) mutable {
      for (int i = 0; i < kGetsPerCall; ++i) {
        // The seed depends only on the thread number, so every engine and every run sees the same
        // sequence of keys. A miss only raises the flag and the loop goes on; the whole
        // measurement is rejected after the workers finish.
        if (!r->get(keys[splitmix(rng) % kKeys], &value)) failed = true;
      }
      return true;
    };
  });
  if (failed) die(std::string(e.name()) + ": a get found nothing");
  return calls * kGetsPerCall;
}

// Takes a copy, so sorting leaves the caller's runs in their order, which the per-run ratios rely
// on. The input must not be empty. An even count averages the middle two: 1, 2, 3, 4 gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reads a number, then steps over one comma if there is one. "1,2,4" gives three counts and a
// trailing comma is accepted, while "1,,2", "4x" and "0" end the program.
std::vector<int> parse_threads(const char* s) {
  std::vector<int> out;
  for (const char* p = s; *p;) {
    char* end;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v <= 0) die("bad thread list");
    out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = lirndb_bench::bench_root_dir(argc, argv);
  const double secs = argc > 2 ? std::atof(argv[2]) : 1.0;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::vector<int> thread_counts =
      argc > 4 ? parse_threads(argv[4]) : std::vector<int>{1, 2, 4, 6, 8};
  const std::vector<int> cpus = allowed_cpus();
  std::string cpu_list;
  for (int c : cpus) {
    if (!cpu_list.empty()) cpu_list.push_back(',');
    cpu_list.append(std::to_string(c));
  }
  std::printf("point gets, %llu keys (16 B keys, 100 B values), uniform random\n",
              static_cast<unsigned long long>(kKeys));
  std::printf("cpus %s; %d runs of %.1f s per point; load average at start %s\n", cpu_list.c_str(),
              runs, secs, loadavg().c_str());

  const std::vector<std::string> keys = make_keys();
  // Stores left by an earlier run are removed first, since the loads expect to start empty: LMDB's
  // append would fail on keys that already exist.
  for (const char* d : {"lirn", "lmdb", "rocks"}) std::filesystem::remove_all(root / d);
  std::vector<std::unique_ptr<Engine>> engines;
  const bool peers = !(argc > 5 && std::strcmp(argv[5], "lirndb-only") == 0);
  if (peers) {
    // The order of these pushes fixes the columns of the table and the indexes used for the
    // ratios: 0 is LMDB, 1 is RocksDB and 2 is LirnDB. Without the peers LirnDB is at index 0 and
    // no ratio is computed.
    engines.push_back(std::make_unique<LmdbEngine>(root / "lmdb", keys));
    engines.push_back(std::make_unique<RocksEngine>(root / "rocks", keys));
  }
  engines.push_back(std::make_unique<LirnEngine>(root / "lirn", keys));
  // Every key once, in order: RocksDB's block cache then holds every block,
  // and every engine's pages are resident before the first measurement.
  for (auto& e : engines) {
    std::unique_ptr<Engine::Reader> r = e->reader();
    std::string value;
    for (const std::string& k : keys) {
      if (!r->get(k, &value)) die(std::string(e->name()) + ": a loaded key is missing");
    }
  }

  if (peers) {
    std::printf("\n%7s | %-26s | %-26s | %-26s | %-9s | %-9s | %s\n", "threads", "LMDB M/s",
                "RocksDB M/s", "LirnDB M/s", "/LMDB", "/RocksDB", "LirnDB/LMDB per run");
  } else {
    std::printf("\n%7s | %-26s\n", "threads", "LirnDB M/s");
  }
  for (int threads : thread_counts) {
    std::vector<std::vector<double>> rates(engines.size());
    for (int r = 0; r < runs; ++r) {
      for (size_t e = 0; e < engines.size(); ++e) {
        rates[e].push_back(measure(*engines[e], keys, cpus, threads, secs) / 1e6);
      }
    }
    std::printf("%7d", threads);
    for (const auto& v : rates) {
      // The figures fill 20 characters and the empty string pads 6 more, which matches the
      // 26-character columns of the heading.
      std::printf(" | %5.2f (%5.2f..%5.2f)%6s", median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()), "");
    }
    if (peers) {
      const double lirn = median(rates[2]);
      std::printf(" | %5.2fx    | %5.2fx    |", lirn / median(rates[0]), lirn / median(rates[1]));
      // Divides results of the same round, which were measured close together, so a change in
      // machine load affects both sides of a ratio more evenly than it would across rounds.
      for (int r = 0; r < runs; ++r) std::printf(" %.2f", rates[2][r] / rates[0][r]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("\nload average at end %s\n", loadavg().c_str());
  // The engines are destroyed first, so the stores are closed before their files are deleted.
  engines.clear();
  std::filesystem::remove_all(root);
  return 0;
}

// Multi-process mode through the C interface (lirndb_open_concurrent), side
// by side with LMDB, which several processes share the same way (one
// environment per process, one writer at a time, every commit synced).
//
// Rows, each the median of `rounds` rounds of `secs` seconds:
// - commits/s from 1 and from 4 processes, each process committing one put
//   (16-byte key, 100-byte value) per transaction in a loop; the figure is
//   the sum over the processes. It includes begin, put, commit (the writer
//   slot, the log write and its fsync) and, in LirnDB, applying the other
//   processes' commits to this process's memtable.
// - begins/s of a read-only loop (begin, one get of a key the committer
//   keeps writing, commit) in one process while another process commits
//   (one put per commit) as fast as it can. The figure is the reader's loop
//   alone.
// - the begin, in seconds, of a process that stayed open while another made
//   100,000 small commits (one put each): reading their records from the log
//   and installing them into the memtable. LirnDB only (an LMDB reader has
//   nothing to catch up with).
// The load average (1 minute) is printed before each row: the machine is
// shared, and the figures are only comparable at similar load.
//
// Usage: bench_multi_process_bench [dir] [seconds per round] [rounds]
#include <lmdb.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "lirndb.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// What one process of a row does: returns its successful operations, run
// until `deadline`.
using Body = std::function<uint64_t(const std::filesystem::path& dir, Clock::time_point deadline)>;

// Forks one child per body; all start together and stop at the same
// deadline. Returns each child's count, in body order (-1 for a failure).
std::vector<double> run_processes(const std::filesystem::path& dir, const std::vector<Body>& bodies,
                                  double secs) {
  std::vector<int> reads;
  std::vector<pid_t> kids;
  int go[2];
  if (::pipe(go) != 0) die("pipe");
  for (const Body& body : bodies) {
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(2);
      const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(secs));
      uint64_t n = body(dir, deadline);
      if (::write(out[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(3);
      ::_exit(0);
    }
    ::close(out[1]);
    reads.push_back(out[0]);
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // EOF: every child starts
  std::vector<double> counts;
  for (size_t i = 0; i < kids.size(); ++i) {
    uint64_t n = 0;
    const bool got = ::read(reads[i], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
    ::close(reads[i]);
    int status = 0;
    ::waitpid(kids[i], &status, 0);
    counts.push_back(got && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? static_cast<double>(n)
                                                                          : -1.0);
  }
  return counts;
}

std::string key_of(uint64_t writer, uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "w%02llu/%012llu", static_cast<unsigned long long>(writer % 100),
                static_cast<unsigned long long>(n % 1000000000000ULL));
  return std::string(buf, 16);
}

const std::string kValue(100, 'v');
const std::string kHotKey = "hot/key/00000000";

// ---------------------------------------------------------------- LirnDB

DatabaseHandle* lirn_open(const std::filesystem::path& dir) {
  DatabaseHandle* db = lirndb_open_concurrent(dir.c_str());
  if (db == nullptr) ::_exit(4);
  return db;
}

bool lirn_put_commit(DatabaseHandle* db, const std::string& key) {
  TxnHandle t = lirndb_begin_txn(db);
  if (t.txn_id == 0) return false;
  if (lirndb_put(db, t, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                 reinterpret_cast<const uint8_t*>(kValue.data()), kValue.size()) != 0) {
    (void)lirndb_abort(db, t);
    return false;
  }
  return lirndb_commit(db, t).status == 0;
}

Body lirn_committer(uint64_t writer) {
  return [writer](const std::filesystem::path& dir, Clock::time_point deadline) {
    DatabaseHandle* db = lirn_open(dir);
    uint64_t n = 0;
    while (Clock::now() < deadline) {
      if (lirn_put_commit(db, writer == 99 ? kHotKey : key_of(writer, n))) ++n;
    }
    lirndb_close(db);
    return n;
  };
}

Body lirn_reader() {
  return [](const std::filesystem::path& dir, Clock::time_point deadline) {
    DatabaseHandle* db = lirn_open(dir);
    uint64_t n = 0;
    while (Clock::now() < deadline) {
      TxnHandle t = lirndb_begin_read_only(db);
      if (t.txn_id == 0) continue;
      uint8_t* out = nullptr;
      size_t len = 0;
      if (lirndb_get(db, t, reinterpret_cast<const uint8_t*>(kHotKey.data()), kHotKey.size(), &out,
                     &len) == 0) {
        lirndb_free_bytes(out, len);
      }
      if (lirndb_commit(db, t).status == 0) ++n;
    }
    lirndb_close(db);
    return n;
  };
}

// ------------------------------------------------------------------ LMDB

void lmdb_check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "lmdb %s: %s\n", what, mdb_strerror(rc));
    ::_exit(5);
  }
}

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const std::filesystem::path& dir) {
    lmdb_check(mdb_env_create(&env), "env_create");
    lmdb_check(mdb_env_set_mapsize(env, size_t{4} << 30), "set_mapsize");
    lmdb_check(mdb_env_open(env, dir.c_str(), 0, 0644), "env_open");  // synced commits
    MDB_txn* t = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, 0, &t), "txn_begin");
    lmdb_check(mdb_dbi_open(t, nullptr, 0, &dbi), "dbi_open");
    lmdb_check(mdb_txn_commit(t), "commit");
  }
  ~Lmdb() { mdb_env_close(env); }
  bool put_commit(const std::string& key) {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &t) != 0) return false;
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{kValue.size(), const_cast<char*>(kValue.data())};
    if (mdb_put(t, dbi, &k, &v, 0) != 0) {
      mdb_txn_abort(t);
      return false;
    }
    return mdb_txn_commit(t) == 0;
  }
};

Body lmdb_committer(uint64_t writer) {
  return [writer](const std::filesystem::path& dir, Clock::time_point deadline) {
    Lmdb db(dir);
    uint64_t n = 0;
    while (Clock::now() < deadline) {
      if (db.put_commit(writer == 99 ? kHotKey : key_of(writer, n))) ++n;
    }
    return n;
  };
}

Body lmdb_reader() {
  return [](const std::filesystem::path& dir, Clock::time_point deadline) {
    Lmdb db(dir);
    uint64_t n = 0;
    while (Clock::now() < deadline) {
      MDB_txn* t = nullptr;
      if (mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &t) != 0) continue;
      MDB_val k{kHotKey.size(), const_cast<char*>(kHotKey.data())};
      MDB_val v;
      (void)mdb_get(t, db.dbi, &k, &v);
      mdb_txn_abort(t);
      ++n;
    }
    return n;
  };
}

// ------------------------------------------------------------------ rows

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double load_1min() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

// One row: `rounds` fresh directories, each set up by `setup` and run by
// `bodies`; the figure of a round is the sum of the counts of the bodies
// marked in `counted`, per second.
double run_row(const std::filesystem::path& root, const char* name, int rounds, double secs,
               const std::function<void(const std::filesystem::path&)>& setup,
               const std::vector<Body>& bodies, const std::vector<bool>& counted) {
  std::vector<double> per_round;
  for (int r = 0; r < rounds; ++r) {
    const std::filesystem::path dir = root / (std::string(name) + "-" + std::to_string(r));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setup(dir);
    std::vector<double> counts = run_processes(dir, bodies, secs);
    double sum = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] < 0) die(std::string(name) + ": a process failed");
      if (counted[i]) sum += counts[i];
    }
    per_round.push_back(sum / secs);
    std::filesystem::remove_all(dir);
  }
  return median(per_round);
}

// The begin of a process that stayed open while another made `commits`
// commits, seconds: the median of `rounds` fresh directories.
double begin_after_commits(const std::filesystem::path& root, int rounds, uint64_t commits) {
  std::vector<double> per_round;
  for (int r = 0; r < rounds; ++r) {
    const std::filesystem::path dir = root / ("catch-up-" + std::to_string(r));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    int ready[2], go[2], out[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(out) != 0) die("pipe");
    pid_t reader = ::fork();
    if (reader < 0) die("fork");
    if (reader == 0) {
      DatabaseHandle* db = lirn_open(dir);
      TxnHandle t = lirndb_begin_read_only(db);
      if (t.txn_id == 0 || lirndb_commit(db, t).status != 0) ::_exit(2);
      char c = 1;
      if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
      const auto t0 = Clock::now();
      TxnHandle b = lirndb_begin_read_only(db);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      if (b.txn_id == 0 || lirndb_commit(db, b).status != 0) ::_exit(4);
      if (::write(out[1], &took, sizeof took) != static_cast<ssize_t>(sizeof took)) ::_exit(5);
      lirndb_close(db);
      ::_exit(0);
    }
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) die("catch-up: the reader failed to open");
    pid_t writer = ::fork();
    if (writer < 0) die("fork");
    if (writer == 0) {
      DatabaseHandle* db = lirn_open(dir);
      for (uint64_t n = 0; n < commits; ++n) {
        if (!lirn_put_commit(db, key_of(0, n))) ::_exit(2);
      }
      lirndb_close(db);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("catch-up: the writer failed");
    if (::write(go[1], &c, 1) != 1) die("catch-up: the reader is gone");
    double took = -1;
    if (::read(out[0], &took, sizeof took) != static_cast<ssize_t>(sizeof took)) {
      die("catch-up: the reader failed");
    }
    ::waitpid(reader, &status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1], out[0], out[1]}) ::close(fd);
    per_round.push_back(took);
    std::filesystem::remove_all(dir);
  }
  return median(per_round);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = lirndb_bench::bench_root_dir(argc, argv);
  const double secs = argc > 2 ? std::atof(argv[2]) : 3.0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (secs <= 0 || rounds <= 0) die("usage: bench_multi_process_bench [dir] [secs] [rounds]");

  // The hot key exists before the readers start.
  auto lirn_setup = [](const std::filesystem::path& dir) {
    DatabaseHandle* db = lirndb_open_concurrent(dir.c_str());
    if (db == nullptr || !lirn_put_commit(db, kHotKey)) die("lirndb set-up failed");
    lirndb_close(db);
  };
  auto lmdb_setup = [](const std::filesystem::path& dir) {
    Lmdb db(dir);
    if (!db.put_commit(kHotKey)) die("lmdb set-up failed");
  };

  std::printf("%-34s %12s %12s %8s %6s\n", "row (median of rounds)", "LirnDB", "LMDB", "ratio",
              "load");
  auto row = [&](const char* name, const std::vector<Body>& lirn, const std::vector<Body>& lmdb,
                 const std::vector<bool>& counted) {
    const double load = load_1min();
    const double a = run_row(root, name, rounds, secs, lirn_setup, lirn, counted);
    const double b = run_row(root, name, rounds, secs, lmdb_setup, lmdb, counted);
    std::printf("%-34s %12.0f %12.0f %8.3f %6.2f\n", name, a, b, b > 0 ? a / b : 0.0, load);
    std::fflush(stdout);
  };
  row("commits/s, 1 process", {lirn_committer(0)}, {lmdb_committer(0)}, {true});
  row("commits/s, 4 processes",
      {lirn_committer(0), lirn_committer(1), lirn_committer(2), lirn_committer(3)},
      {lmdb_committer(0), lmdb_committer(1), lmdb_committer(2), lmdb_committer(3)},
      {true, true, true, true});
  row("read-only begins/s, 1 committer", {lirn_reader(), lirn_committer(99)},
      {lmdb_reader(), lmdb_committer(99)}, {true, false});
  {
    const double load = load_1min();
    const double took = begin_after_commits(root, rounds, 100000);
    std::printf("%-34s %12.3f %12s %8s %6.2f\n", "begin after 100,000 commits, s", took, "-", "-",
                load);
  }
  std::error_code ec;
  if (argc <= 1) std::filesystem::remove_all(root, ec);
  return 0;
}

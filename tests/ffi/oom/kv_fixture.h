// The key-value fixture of the sweeps and the checks every case ends with:
// a database of 50 keys, a handle that still begins, writes, commits and
// reads, a reopen that finds what was committed, and commits of another
// process.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lirndb.h"

namespace lirndb_test::oom {

inline constexpr int kFixtureKeys = 50;

// A prefix and a number. (Not `"text" + std::to_string(n)`: g++ 12 at -O3
// warns of an overlapping copy inside that inlined operator+.)
inline std::string numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

inline std::string fixture_key(int i) {
  return numbered("k", 1000 + i);
}
inline std::string fixture_value(int i) {
  return numbered("value-", i);
}

inline const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Writes key -> value in one transaction of its own; false when any step
// failed.
inline bool put_one(DatabaseHandle* db, const std::string& key, const std::string& value) {
  const TxnHandle t = lirndb_begin_txn(db);
  if (t.txn_id == 0) return false;
  if (lirndb_put(db, t, bytes(key), key.size(), bytes(value), value.size()) != 0) {
    (void)lirndb_abort(db, t);
    return false;
  }
  return lirndb_commit(db, t).status == 0;
}

// The key's value as a read-only transaction sees it: 0 found (in *value),
// 1 absent, -1 the read failed.
inline int read_one(DatabaseHandle* db, const std::string& key, std::string* value) {
  const TxnHandle t = lirndb_begin_read_only(db);
  if (t.txn_id == 0) return -1;
  uint8_t* out = nullptr;
  size_t len = 0;
  const int rc = lirndb_get(db, t, bytes(key), key.size(), &out, &len);
  if (rc == 0) {
    value->assign(reinterpret_cast<const char*>(out), len);
    lirndb_free_bytes(out, len);
  }
  (void)lirndb_abort(db, t);
  return rc;
}

// Opens `dir` (concurrent or not) and commits the fixture's keys in one
// transaction. NULL when any step failed.
inline DatabaseHandle* open_fixture(const std::string& dir, bool concurrent) {
  DatabaseHandle* db = concurrent ? lirndb_open_concurrent(dir.c_str()) : lirndb_open(dir.c_str());
  if (db == nullptr) return nullptr;
  const TxnHandle t = lirndb_begin_txn(db);
  bool ok = t.txn_id != 0;
  for (int i = 0; ok && i < kFixtureKeys; ++i) {
    const std::string k = fixture_key(i), v = fixture_value(i);
    ok = lirndb_put(db, t, bytes(k), k.size(), bytes(v), v.size()) == 0;
  }
  ok = ok && lirndb_commit(db, t).status == 0;
  if (!ok) {
    lirndb_close(db);
    return nullptr;
  }
  return db;
}

// "" when every key of `expected` reads back with its value.
inline std::string expect_values(DatabaseHandle* db,
                                 const std::vector<std::pair<std::string, std::string>>& expected,
                                 const char* where) {
  for (const auto& [k, v] : expected) {
    std::string got;
    const int rc = read_one(db, k, &got);
    if (rc != 0) return std::string(where) + ": " + k + (rc == 1 ? " missing" : " unreadable");
    if (got != v) return std::string(where) + ": " + k + " holds " + got + ", not " + v;
  }
  return "";
}

inline std::vector<std::pair<std::string, std::string>> fixture_pairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < kFixtureKeys; ++i) pairs.emplace_back(fixture_key(i), fixture_value(i));
  return pairs;
}

// "" when the handle still begins, writes, commits and reads: a new key is
// committed and read back, and the fixture's keys read as committed.
inline std::string handle_works(DatabaseHandle* db) {
  if (db == nullptr) return "no handle";
  if (!put_one(db, "after-failure", "written")) return "the handle cannot commit a write";
  std::string e = expect_values(db, {{"after-failure", "written"}}, "the handle");
  if (!e.empty()) return e;
  return expect_values(db, fixture_pairs(), "the handle");
}

// "" when `dir` reopens (after the handle is closed) with `expected` in it.
inline std::string reopen_holds(const std::string& dir, bool concurrent,
                                const std::vector<std::pair<std::string, std::string>>& expected) {
  DatabaseHandle* db = concurrent ? lirndb_open_concurrent(dir.c_str()) : lirndb_open(dir.c_str());
  if (db == nullptr) return "the reopen failed";
  std::string e = expect_values(db, expected, "after the reopen");
  lirndb_close(db);
  return e;
}

// Another process opens `dir` for several processes, commits `count` keys
// "other-<i>" -> "from-other-<i>" one transaction each, and exits; true
// when it committed them all. The caller's handle has not read them yet.
inline bool commit_from_another_process(const std::string& dir, int count) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(92);
    DatabaseHandle* db = lirndb_open_concurrent(dir.c_str());
    bool ok = db != nullptr;
    for (int i = 0; ok && i < count; ++i) {
      ok = put_one(db, numbered("other-", i), numbered("from-other-", i));
    }
    if (db != nullptr) lirndb_close(db);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::vector<std::pair<std::string, std::string>> other_process_pairs(int count) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < count; ++i) {
    pairs.emplace_back(numbered("other-", i), numbered("from-other-", i));
  }
  return pairs;
}

}  // namespace lirndb_test::oom

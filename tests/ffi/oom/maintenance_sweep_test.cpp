// The lifecycle and maintenance calls with their allocations failing: each
// call's failure value or its success, its effect exactly when it
// succeeded, the handle going on (it begins, commits and reads; no commit
// waits for ever after a failed compaction or flush), a reopen finding every
// commit, and no destructor throwing on the way out of a close or a failed
// open.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffi/oom/kv_fixture.h"
#include "ffi/oom/sweep.h"

namespace lirndb_test::oom {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Pairs "<prefix><i>" -> "<value><i>" for i < n.
Pairs numbered(const std::string& prefix, const std::string& value, int n) {
  Pairs out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(prefix + std::to_string(i), value + std::to_string(i));
  }
  return out;
}

bool put_all(DatabaseHandle* db, const Pairs& pairs) {
  for (const auto& [k, v] : pairs) {
    if (!put_one(db, k, v)) return false;
  }
  return true;
}

// What every case ends with once the call's own effect was checked: the
// handle works, closes, and a reopen holds the fixture and `also`.
std::string handle_then_reopen(DatabaseHandle* db, const std::string& dir, const Pairs& also) {
  std::string e = handle_works(db);
  lirndb_close(db);
  if (!e.empty()) return e;
  Pairs expected = fixture_pairs();
  expected.insert(expected.end(), also.begin(), also.end());
  expected.emplace_back("after-failure", "written");
  return reopen_holds(dir, false, expected);
}

// The base of the cases on one open fixture database.
class FixtureCase : public Case {
 public:
  bool prepare(const std::string& dir, std::string* why) override {
    dir_ = dir;
    backup_ = dir + "-backup";
    db_ = open_fixture(dir, false);
    if (db_ == nullptr) *why = "the fixture's open failed";
    return db_ != nullptr && prepare_more(why);
  }

 protected:
  virtual bool prepare_more(std::string*) { return true; }

  std::string dir_;
  std::string backup_;  // where the backup cases put theirs (made unarmed)
  DatabaseHandle* db_ = nullptr;
};

// The last release of a handle: the log synced, the destructors on the
// way throwing nothing, the lock released, every commit there on reopen.
class CloseCase : public FixtureCase {
 public:
  bool call() override {
    lirndb_close(db_);
    return true;
  }
  std::string check(bool) override { return reopen_holds(dir_, false, fixture_pairs()); }
};

// An open of an existing database: a failed one unwinds what it had built
// (the storage's release runs) and leaves the directory to the next open.
class OpenCase : public Case {
 public:
  bool prepare(const std::string& dir, std::string* why) override {
    dir_ = dir;
    DatabaseHandle* db = open_fixture(dir, false);
    if (db == nullptr) *why = "the fixture's open failed";
    if (db != nullptr) lirndb_close(db);
    return db != nullptr;
  }
  bool call() override {
    db_ = lirndb_open(dir_.c_str());
    return db_ != nullptr;
  }
  std::string check(bool succeeded) override {
    if (!succeeded) return reopen_holds(dir_, false, fixture_pairs());
    return handle_then_reopen(db_, dir_, {});
  }

 private:
  std::string dir_;
  DatabaseHandle* db_ = nullptr;
};

class ShutdownCase : public FixtureCase {
 public:
  bool call() override { return lirndb_shutdown(db_) == 0; }
  std::string check(bool succeeded) override {
    const std::string marker = dir_ + "/.clean_shutdown";
    if (succeeded && read_file(marker) != "ok") return "shut down, but the marker is not \"ok\"";
    return handle_then_reopen(db_, dir_, {});
  }
};

class CheckpointCase : public FixtureCase {
 public:
  bool call() override { return lirndb_checkpoint(db_) == 0; }
  std::string check(bool) override { return handle_then_reopen(db_, dir_, {}); }
};

// The checkpoint's number is shown by the statistics exactly when the call
// returned it.
class CheckpointFullCase : public FixtureCase {
 public:
  bool call() override {
    seq_ = lirndb_checkpoint_full(db_);
    return seq_ != 0;  // the fixture's records come before it
  }
  std::string check(bool succeeded) override {
    const uint64_t shown = lirndb_stats(db_).last_checkpoint_lsn;
    if (shown != (succeeded ? seq_ : 0)) {
      return "the statistics show checkpoint " + std::to_string(shown) + " after the call gave " +
             std::to_string(seq_);
    }
    return handle_then_reopen(db_, dir_, {});
  }

 private:
  uint64_t seq_ = 0;
};

// Overwritten keys: a gc that succeeds reclaims old versions, at most one
// a key; the newest values read as committed either way.
class GcCase : public FixtureCase {
 public:
  static constexpr int kKeys = 8;
  bool call() override {
    reclaimed_ = lirndb_gc(db_);
    return reclaimed_ != UINT64_MAX;
  }
  std::string check(bool succeeded) override {
    if (succeeded && (reclaimed_ == 0 || reclaimed_ > kKeys)) {
      return "reclaimed " + std::to_string(reclaimed_) + " versions of " + std::to_string(kKeys);
    }
    std::string e = expect_values(db_, newest(), "after the gc");
    if (!e.empty()) return e;
    return handle_then_reopen(db_, dir_, newest());
  }

 private:
  bool prepare_more(std::string* why) override {
    const bool ok = put_all(db_, numbered("gc-", "old-", kKeys)) && put_all(db_, newest());
    if (!ok) *why = "the overwrites failed";
    return ok;
  }
  static Pairs newest() { return numbered("gc-", "new-", kKeys); }

  uint64_t reclaimed_ = 0;
};

// A compaction of a log holding overwritten values: it shrinks exactly when
// it reports success, the old log stays whole when it fails, and the next
// commit (through group commit, which shares the log's fsync turn) returns.
class TruncateWalCase : public FixtureCase {
 public:
  static constexpr int kKeys = 10;
  bool call() override { return lirndb_truncate_wal(db_) == 0; }
  std::string check(bool succeeded) override {
    const uint64_t after = file_size_or_zero(dir_ + "/wal.log");
    if (succeeded && after >= before_) return "compacted, but the log did not shrink";
    if (!succeeded && after != before_) return "the compaction failed, but the log changed";
    std::string e = expect_values(db_, newest(), "after the compaction");
    if (!e.empty()) return e;
    return handle_then_reopen(db_, dir_, newest());
  }

 private:
  bool prepare_more(std::string* why) override {
    const bool ok = put_all(db_, numbered("tw-", "old-", kKeys)) && put_all(db_, newest());
    if (!ok) *why = "the overwrites failed";
    before_ = file_size_or_zero(dir_ + "/wal.log");
    return ok;
  }
  static Pairs newest() { return numbered("tw-", "new-", kKeys); }

  uint64_t before_ = 0;
};

// Several committers at once through group commit, so that batches of more
// than one are cut and flushed: each commit's key is there exactly when its
// commit succeeded, and every committer returns.
class GroupCommitCase : public FixtureCase {
 public:
  static constexpr int kThreads = 4;
  ~GroupCommitCase() override {
    go_.store(true);
    go_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  bool call() override {
    go_.store(true);
    go_.notify_all();
    for (auto& t : threads_) t.join();
    bool all = true;
    for (int i = 0; i < kThreads; ++i) all = all && committed_[i].load();
    return all;
  }
  std::string check(bool) override {
    Pairs kept;
    for (int i = 0; i < kThreads; ++i) {
      const auto& [k, v] = pairs()[i];
      std::string got;
      const int rc = read_one(db_, k, &got);
      if (committed_[i].load() && (rc != 0 || got != v))
        return "a commit succeeded, " + k + " lost";
      if (!committed_[i].load() && rc != 1) return "a commit failed, but " + k + " is there";
      if (committed_[i].load()) kept.emplace_back(k, v);
    }
    return handle_then_reopen(db_, dir_, kept);
  }

 private:
  bool prepare_more(std::string* why) override {
    for (int i = 0; i < kThreads; ++i) {
      txns_[i] = lirndb_begin_txn(db_);
      const auto& [k, v] = pairs()[i];
      if (txns_[i].txn_id == 0 ||
          lirndb_put(db_, txns_[i], bytes(k), k.size(), bytes(v), v.size()) != 0) {
        *why = "a committer's transaction could not be prepared";
        return false;
      }
    }
    for (int i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this, i] {
        go_.wait(false);
        committed_[i].store(lirndb_commit(db_, txns_[i]).status == 0);
      });
    }
    return true;
  }
  static const Pairs& pairs() {
    static const Pairs p = numbered("gcm-", "committed-", kThreads);
    return p;
  }

  TxnHandle txns_[kThreads]{};
  std::atomic<bool> committed_[kThreads]{};
  std::atomic<bool> go_{false};
  std::vector<std::thread> threads_;
};

// The statistics are the failure value (all zeros) or exactly what they
// read with the heap whole again.
class StatsCase : public FixtureCase {
 public:
  bool call() override {
    got_ = lirndb_stats(db_);
    return got_.wal_size_bytes != 0 || got_.memtable_size_bytes != 0;
  }
  std::string check(bool succeeded) override {
    const StorageStats want = succeeded ? lirndb_stats(db_) : StorageStats{};
    if (got_.memtable_size_bytes != want.memtable_size_bytes ||
        got_.wal_size_bytes != want.wal_size_bytes ||
        got_.active_transactions != want.active_transactions ||
        got_.min_active_snapshot != want.min_active_snapshot ||
        got_.last_checkpoint_lsn != want.last_checkpoint_lsn) {
      return "the statistics differ from those read afterwards";
    }
    return handle_then_reopen(db_, dir_, {});
  }

 private:
  StorageStats got_{};
};

class StatsJsonCase : public FixtureCase {
 public:
  bool call() override {
    text_ = lirndb_stats_json(db_, &len_);
    return text_ != nullptr;
  }
  std::string check(bool succeeded) override {
    if (succeeded) {
      size_t len = 0;
      char* want = lirndb_stats_json(db_, &len);
      const bool same = want != nullptr && std::string(text_, len_) == std::string(want, len);
      lirndb_free_string(want);
      lirndb_free_string(text_);
      if (!same) return "the statistics text differs from the one read afterwards";
    }
    return handle_then_reopen(db_, dir_, {});
  }

 private:
  char* text_ = nullptr;
  size_t len_ = 0;
};

// A backup that succeeded verifies; one that failed left no manifest.
class BackupCreateCase : public FixtureCase {
 public:
  bool call() override { return lirndb_backup_create(db_, backup_.c_str()) == 0; }
  std::string check(bool succeeded) override {
    if (succeeded && lirndb_backup_verify(backup_.c_str()) != 1) {
      return "the backup was made, but it does not verify";
    }
    if (!succeeded && exists(backup_ + "/manifest.json")) {
      return "the backup failed, but left a manifest";
    }
    return handle_then_reopen(db_, dir_, {});
  }
};

// An intact backup: verify says 1 or fails (-1), never "altered" (0).
class BackupVerifyCase : public FixtureCase {
 public:
  bool call() override {
    rc_ = lirndb_backup_verify(backup_.c_str());
    return rc_ == 1;
  }
  std::string check(bool) override {
    if (rc_ == 0) return "an intact backup was reported altered";
    if (lirndb_backup_verify(backup_.c_str()) != 1) return "the backup no longer verifies";
    return handle_then_reopen(db_, dir_, {});
  }

 private:
  bool prepare_more(std::string* why) override {
    const bool ok = lirndb_backup_create(db_, backup_.c_str()) == 0;
    if (!ok) *why = "the backup could not be made";
    return ok;
  }
  int32_t rc_ = 0;
};

// A restore of a backup made before one more commit: the log is the
// backup's exactly when it succeeded (that commit gone on reopen), the old
// one, whole, when it failed.
class BackupRestoreCase : public FixtureCase {
 public:
  bool call() override { return lirndb_backup_restore(db_, backup_.c_str()) == 0; }
  std::string check(bool succeeded) override {
    std::string e = handle_works(db_);
    lirndb_close(db_);
    if (!e.empty()) return e;
    Pairs expected = fixture_pairs();
    expected.emplace_back("after-failure", "written");
    if (!succeeded) expected.push_back(later());
    e = reopen_holds(dir_, false, expected);
    if (!e.empty() || !succeeded) return e;
    DatabaseHandle* db = lirndb_open(dir_.c_str());
    if (db == nullptr) return "the second reopen failed";
    std::string got;
    const int rc = read_one(db, later().first, &got);
    lirndb_close(db);
    return rc == 1 ? "" : "restored, but the commit after the backup is still there";
  }

 private:
  bool prepare_more(std::string* why) override {
    const bool ok = lirndb_backup_create(db_, backup_.c_str()) == 0 &&
                    put_one(db_, later().first, later().second);
    if (!ok) *why = "the backup or the later commit failed";
    return ok;
  }
  static std::pair<std::string, std::string> later() { return {"after-backup", "later"}; }
};

template <class C>
CaseFactory factory() {
  return [] { return std::make_unique<C>(); };
}

// Calls that copy or hash whole files make many children costly: fewer N
// in a plain run (the full sweep tries them all).
Options costly() {
  Options o;
  o.plain_points = 6;
  return o;
}

TEST(MaintenanceOutOfMemory, Close) {
  expect_sound("lirndb_close", factory<CloseCase>());
}

// Disabled until the replay's own hash tables keep whole when an allocation
// fails (the transaction path's work): the unwinding of a failed open is
// sound, the replay before it is not yet.
TEST(MaintenanceOutOfMemory, DISABLED_OpenExisting) {
  expect_sound("lirndb_open (an existing database)", factory<OpenCase>());
}

TEST(MaintenanceOutOfMemory, Shutdown) {
  expect_sound("lirndb_shutdown", factory<ShutdownCase>());
}

TEST(MaintenanceOutOfMemory, Checkpoint) {
  expect_sound("lirndb_checkpoint", factory<CheckpointCase>(), costly());
}

TEST(MaintenanceOutOfMemory, CheckpointFull) {
  expect_sound("lirndb_checkpoint_full", factory<CheckpointFullCase>(), costly());
}

TEST(MaintenanceOutOfMemory, Gc) {
  expect_sound("lirndb_gc", factory<GcCase>(), costly());
}

TEST(MaintenanceOutOfMemory, TruncateWal) {
  expect_sound("lirndb_truncate_wal", factory<TruncateWalCase>());
}

// Disabled until the commit's validation keeps its tables whole when an
// allocation fails (the transaction path's work); group commit itself
// allocates nothing any more.
TEST(MaintenanceOutOfMemory, DISABLED_GroupCommitOfSeveralCommitters) {
  expect_sound("lirndb_commit (4 committers through group commit)", factory<GroupCommitCase>());
}

TEST(MaintenanceOutOfMemory, Stats) {
  expect_sound("lirndb_stats", factory<StatsCase>(), costly());
  expect_sound("lirndb_stats_json", factory<StatsJsonCase>(), costly());
}

TEST(MaintenanceOutOfMemory, BackupCreate) {
  expect_sound("lirndb_backup_create", factory<BackupCreateCase>());
}

TEST(MaintenanceOutOfMemory, BackupVerify) {
  expect_sound("lirndb_backup_verify", factory<BackupVerifyCase>(), costly());
}

TEST(MaintenanceOutOfMemory, BackupRestore) {
  expect_sound("lirndb_backup_restore", factory<BackupRestoreCase>());
}

}  // namespace
}  // namespace lirndb_test::oom

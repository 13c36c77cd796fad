// Restores racing commits on one handle: writers commit on several threads
// while one thread takes a backup and restores it, round after round.
//
// Each round's backup holds the log as the round before restored it plus
// what was committed since, so a commit that returned after a restore had
// returned, and before the next backup began, is in every later backup; a
// commit that returned after the last restore follows the restored log. Such
// commits are "required": they must all be there at the next open, also
// after a kill at any moment. A commit that overlaps a restore may instead
// be replaced by the backup (it completed before the log was put back) or
// fail (and leave nothing behind). A writer reads the restore count right
// after its commit returns: only a thread stalled there for the whole log
// rewrite of the restore could count a replaced commit as required.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lirndb.h"

namespace lirndb_test {

struct RestoreRaceMode {
  std::string name;  // a test-name suffix
  uint8_t sync_mode;
  uint8_t group_commit;
};

inline void PrintTo(const RestoreRaceMode& m, std::ostream* os) {
  *os << m.name;
}

inline std::vector<RestoreRaceMode> restore_race_modes() {
  return {{"EveryCommitNoGroupCommit", 2, 0},
          {"NeverSyncGroupCommit", 0, 1},
          {"AdaptiveNoGroupCommit", 1, 0}};
}

inline DatabaseHandle* open_for_restore_race(const std::filesystem::path& dir,
                                             const RestoreRaceMode& mode) {
  OpenConfig cfg{};
  cfg.sync_mode = mode.sync_mode;
  cfg.sync_mode_set = 1;
  cfg.group_commit = mode.group_commit;
  cfg.group_commit_set = 1;
  return lirndb_open_with_config(dir.c_str(), cfg);
}

// The key of writer w's i-th commit (its value is the key too).
inline std::string restore_race_key(int w, uint32_t i) {
  return fmt::format("w{}/{:06}", w, i);
}

// What the race reports, from its threads: the callbacks must be
// thread-safe.
struct RestoreRaceHooks {
  // A commit returned 0 and is required (see above).
  std::function<void(int writer, uint32_t i)> required;
  // A commit failed: it must leave nothing behind.
  std::function<void(int writer, uint32_t i)> failed;
  // Round `round` (from 1) is about to call lirndb_backup_restore.
  std::function<void(int round)> restoring;
};

// Runs `rounds` rounds with `writers` threads on `db`, backups going to
// numbered directories below `backups`. Returns the number of rounds whose
// backup and restore both returned 0 (it stops at the first that did not).
inline int run_restore_race(DatabaseHandle* db, const std::filesystem::path& backups, int writers,
                            int rounds, const RestoreRaceHooks& hooks) {
  std::atomic<int> backups_begun{0}, restores_returned{0};
  std::atomic<bool> stop{false};
  // The restore count each writer read after its latest commit.
  std::vector<std::atomic<int>> seen(writers);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t i = 0; !stop.load(); ++i) {
        const std::string k = restore_race_key(w, i);
        const auto* p = reinterpret_cast<const uint8_t*>(k.data());
        TxnHandle t = lirndb_begin_txn(db);
        const bool put = lirndb_put(db, t, p, k.size(), p, k.size()) == 0;
        const int32_t status = put ? lirndb_commit(db, t).status : -1;
        // Backups first: a commit that returned before the next backup
        // began is in that backup.
        const int b = backups_begun.load();
        const int r = restores_returned.load();
        if (status != 0) {
          if (hooks.failed) hooks.failed(w, i);
          if (!put) (void)lirndb_abort(db, t);
        } else if (b == r && hooks.required) {
          hooks.required(w, i);
        }
        seen[w].store(r);
      }
    });
  }
  int done = 0;
  for (int round = 1; round <= rounds; ++round) {
    const std::filesystem::path b = backups / std::to_string(round);
    backups_begun.store(round);
    bool ok = lirndb_backup_create(db, b.c_str()) == 0;
    if (ok && hooks.restoring) hooks.restoring(round);
    ok = ok && lirndb_backup_restore(db, b.c_str()) == 0;
    restores_returned.store(round);
    if (!ok) break;
    ++done;
    // Every writer reports a commit that returned after this restore before
    // the next backup begins: the first commits to return after a restore
    // are the ones at stake.
    for (auto& s : seen) {
      while (s.load() < round) std::this_thread::yield();
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  return done;
}

}  // namespace lirndb_test

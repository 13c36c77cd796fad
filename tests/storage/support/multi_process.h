// Helpers for tests of databases opened by several processes at once.
// Children never return into the test framework: they _exit.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/durable_storage_peer.h"

namespace lirndb_test {

inline std::string mp_key(int writer, int commit, int i) {
  return fmt::format("w{}/c{:03}/k{:02}", writer, commit, i);
}

// Commits `commits` transactions of `keys` distinct keys each through `db`.
// Returns 0, or the number of the step that failed.
inline int commit_keys(lirndb_storage::Database& db, int writer, int commits, int keys) {
  for (int c = 0; c < commits; ++c) {
    auto id = raw(db).storage().begin_with_mode(2);
    if (!id.ok()) return 1;
    lirndb_storage::TxnHandle t{*id, *id};
    for (int i = 0; i < keys; ++i) {
      if (!db.put(t, mp_key(writer, c, i), std::to_string(c * keys + i)).ok()) return 2;
    }
    if (!db.commit(t).ok()) return 3;
  }
  return 0;
}

// True when every record of the log decodes, up to its last byte.
inline bool log_reads_to_end(const std::filesystem::path& log) {
  auto reader = lirndb_storage::WalReader::open_file(log);
  if (!reader.ok()) return false;
  lirndb_storage::TxnWalEntry e;
  while (lirndb_storage::TxnWalEntry::decode(**reader, &e).ok()) {
  }
  return (*reader)->offset() == (*reader)->size();
}

// Exit status of a child: its exit code, or 128 + signal.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace lirndb_test

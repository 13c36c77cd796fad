// Helpers for tests of databases opened by several processes at once.
// Children never return into the test framework: they _exit.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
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

// A size field of /proc/self/status ("VmRSS:", "VmHWM:"), bytes.
inline uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}
// Resident memory of this process now, and at its peak since the last
// reset_peak_resident().
inline uint64_t resident_bytes() {
  return status_bytes("VmRSS:");
}
inline uint64_t peak_resident_bytes() {
  return status_bytes("VmHWM:");
}
inline void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// One step of a dialogue between two processes: a pipe that one side
// signals and the other waits on (false: the other side is gone).
class Step {
 public:
  Step() {
    if (::pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~Step() {
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  void done() {
    const char c = 1;
    (void)!::write(fd_[1], &c, 1);
  }
  bool wait() {
    char c = 0;
    return ::read(fd_[0], &c, 1) == 1;
  }

 private:
  int fd_[2];
};

// A value read from a child over a pipe (false: the child wrote none).
inline bool receive_value(int fd, uint64_t* v) {
  return ::read(fd, v, sizeof *v) == static_cast<ssize_t>(sizeof *v);
}

inline void send_value(int fd, uint64_t v) {
  if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) ::_exit(90);
}

// The transaction ids of the log's records, with whether each has an abort.
struct LogTxns {
  std::set<uint64_t> ids;
  std::set<uint64_t> aborted;
};
inline LogTxns log_transactions(const std::filesystem::path& log) {
  LogTxns out;
  auto reader = lirndb_storage::WalReader::open_file(log);
  if (!reader.ok()) return out;
  lirndb_storage::TxnWalEntry e;
  while (lirndb_storage::TxnWalEntry::decode(**reader, &e).ok()) {
    out.ids.insert(e.txn_id);
    if (e.record_type == lirndb_core::to_byte(lirndb_core::WalRecordType::TxnAbort)) {
      out.aborted.insert(e.txn_id);
    }
  }
  return out;
}

// Exit status of a child: its exit code, or 128 + signal.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace lirndb_test

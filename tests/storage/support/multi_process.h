// Helpers for tests of databases opened by several processes at once; the
// children and their pipes are support/child_process.h's.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/durable_storage_peer.h"
#include "support/child_process.h"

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

}  // namespace lirndb_test

// A minimal transaction front end over MvccManager and a memtable, the way
// the durable layer drives them (minus the log): reads record the key, writes
// record it before the memtable write, and commit installs the versions
// inside the manager's commit section.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lirndb-storage/src/mvcc_in_memory.h"

namespace lirndb_storage::testing {

class TxnHarness {
 public:
  TxnHarness(MvccManager& mgr, MemTableKind& mem) : mgr_(mgr), mem_(mem) {}

  uint64_t begin(uint64_t id, uint8_t mode = kModeReadWrite) {
    mgr_.begin_with_mode(id, mode);
    return id;
  }
  std::optional<std::string> get(uint64_t id, std::string_view key) {
    mgr_.record_read(id, key);
    return mem_.read(key, *mgr_.start_ts_of(id), id);
  }
  bool put(uint64_t id, std::string_view key, std::optional<std::string_view> value) {
    mgr_.record_write(id, key);
    return mem_.write(key, value, id).ok();
  }
  // The commit timestamp, or nothing when refused (pending versions dropped).
  std::optional<uint64_t> commit(uint64_t id) {
    KeySet rejected;
    auto info = mgr_.commit_and_install(
        id, [&](uint64_t ts, const KeySet& ws) { mem_.commit(id, ts, ws); }, &rejected);
    if (!info) {
      mem_.abort(id, rejected);
      return std::nullopt;
    }
    return info->commit_ts;
  }
  void abort(uint64_t id) {
    if (auto ws = mgr_.abort(id)) mem_.abort(id, *ws);
  }

 private:
  MvccManager& mgr_;
  MemTableKind& mem_;
};

}  // namespace lirndb_storage::testing

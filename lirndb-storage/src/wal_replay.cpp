#include "lirndb-storage/src/wal_replay.h"

#include <iterator>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/wal_record.h"

namespace lirndb_storage {

using lirndb_core::WalRecordType;

uint64_t replay_committed(WalReader& reader,
                          const std::function<void(std::vector<WalWrite>& writes)>& on_commit) {
  uint64_t committed = 0;
  absl::flat_hash_map<uint64_t, std::vector<WalWrite>> open;
  TxnWalEntry e;
  while (TxnWalEntry::decode(reader, &e).ok()) {
    switch (static_cast<WalRecordType>(e.record_type)) {
      case WalRecordType::Data:
        open[e.txn_id].push_back(WalWrite{std::move(e.key), std::move(e.value)});
        break;
      case WalRecordType::Delete:
        open[e.txn_id].push_back(WalWrite{std::move(e.key), std::nullopt});
        break;
      case WalRecordType::TxnBegin:
        open[e.txn_id].clear();
        break;
      case WalRecordType::TxnCommit: {
        auto it = open.find(e.txn_id);
        if (it == open.end()) break;
        std::vector<WalWrite> writes = std::move(it->second);
        open.erase(it);
        ++committed;
        on_commit(writes);
        break;
      }
      case WalRecordType::TxnAbort:
        open.erase(e.txn_id);
        break;
      default:
        break;
    }
  }
  return committed;
}

WalReplay replay_records(WalReader& reader) {
  WalReplay out;
  out.committed = replay_committed(reader, [&](std::vector<WalWrite>& writes) {
    if (out.writes.empty()) {
      out.writes = std::move(writes);
    } else {
      out.writes.insert(out.writes.end(), std::make_move_iterator(writes.begin()),
                        std::make_move_iterator(writes.end()));
    }
  });
  return out;
}

}  // namespace lirndb_storage

/*
 * Rebuilds committed writes from log records. WalFollower::advance is the one loop that interprets
 * records, collecting writes per transaction id in open_ until a commit hands them over or an
 * abort drops them; replay_committed runs it once on a fresh follower, and replay_records gathers
 * its output into one list.
 */
#include "lirndb-storage/src/wal_replay.h"

#include <iterator>
#include <utility>

#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/wal_record.h"

namespace lirndb_storage {

using lirndb_core::WalRecordType;

uint64_t WalFollower::advance(WalReader& reader, const OnCommit& on_commit) {
  uint64_t committed = 0;
  TxnWalEntry e;
  while (TxnWalEntry::decode(reader, &e).ok()) {
    // Moves only past a record that decoded whole, so a later advance starting at end() retries
    // the one that failed.
    end_ = reader.offset();
    ++records_;
    switch (static_cast<WalRecordType>(e.record_type)) {
      case WalRecordType::Data:
        open_[e.txn_id].push_back(WalWrite{std::move(e.key), std::move(e.value)});
        break;
      case WalRecordType::Delete:
        open_[e.txn_id].push_back(WalWrite{std::move(e.key), std::nullopt});
        break;
      case WalRecordType::TxnBegin:
        // Also creates the list, so a transaction with a begin and a commit but no writes still
        // counts as committed.
        open_[e.txn_id].clear();
        break;
      case WalRecordType::TxnCommit: {
        auto it = open_.find(e.txn_id);
        if (it == open_.end()) break;
        std::vector<WalWrite> writes = std::move(it->second);
        // Dropped before the callback runs, so the follower no longer holds the transaction while
        // on_commit uses or moves its writes.
        open_.erase(it);
        ++committed;
        on_commit(writes);
        break;
      }
      case WalRecordType::TxnAbort:
        open_.erase(e.txn_id);
        break;
      default:
        break;
    }
  }
  return committed;
}

size_t WalFollower::drop_open(const std::function<bool(uint64_t txn_id)>& dead) {
  const size_t before = open_.size();
  absl::erase_if(open_, [&](const auto& held) { return dead(held.first); });
  if (open_.empty()) open_ = {};  // the table's own memory goes too
  return before - open_.size();
}

uint64_t replay_committed(WalReader& reader,
                          const std::function<void(std::vector<WalWrite>& writes)>& on_commit) {
  WalFollower follower;
  return follower.advance(reader, on_commit);
}

WalReplay replay_records(WalReader& reader) {
  WalReplay out;
  out.committed = replay_committed(reader, [&](std::vector<WalWrite>& writes) {
    if (out.writes.empty()) {
      // Takes the first list whole, without moving its elements one by one.
      out.writes = std::move(writes);
    } else {
      out.writes.insert(out.writes.end(), std::make_move_iterator(writes.begin()),
                        std::make_move_iterator(writes.end()));
    }
  });
  return out;
}

}  // namespace lirndb_storage

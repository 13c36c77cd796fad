// Replay: the committed state of the log, rebuilt from its records.
//
// Only committed transactions count: a transaction's writes are taken when
// its commit record is read; an abort, or no commit before the end, drops
// them. The first record that fails to decode ends the scan; what follows
// it is the log's tail (see wal_tail.h).
//
// Thread-safety: the functions keep no state; the reader is used by the
// calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "lirndb-storage/src/wal_reader.h"

namespace lirndb_storage {

// One replayed write: a key with its value, or its deletion (no value).
struct WalWrite {
  std::string key;
  std::optional<std::string> value;

  friend bool operator==(const WalWrite&, const WalWrite&) = default;
};

struct WalReplay {
  // Writes of committed transactions, in the order of their commit records,
  // and within a transaction in write order.
  std::vector<WalWrite> writes;
  uint64_t committed = 0;
};

// Replay of a log that keeps growing (one shared with other processes): each
// advance() takes the records appended since the previous one, and a
// transaction whose commit record has not come yet is held until it does.
class WalFollower {
 public:
  using OnCommit = std::function<void(std::vector<WalWrite>& writes)>;

  // Decodes the records of `reader` from its position, by the rules of
  // replay_records, up to the first that does not decode (a record still
  // being written is taken by a later call); hands over each committed
  // transaction's writes as its commit record is read. Returns the number
  // committed. The reader should start at end().
  uint64_t advance(WalReader& reader, const OnCommit& on_commit);
  // The offset just past the last record taken.
  uint64_t end() const { return end_; }
  // Records up to `offset` need no replay (this process wrote them).
  void skip_to(uint64_t offset) { end_ = offset; }
  // Records decoded by every advance() so far.
  uint64_t records() const { return records_; }
  // True while a transaction without its commit or abort record is held.
  bool holds_open() const { return !open_.empty(); }
  // Lets go of the held transactions for whose id `dead` is true (their
  // writer can no longer end them). Returns how many went.
  size_t drop_open(const std::function<bool(uint64_t txn_id)>& dead);

 private:
  absl::flat_hash_map<uint64_t, std::vector<WalWrite>> open_;
  uint64_t end_ = 0;
  uint64_t records_ = 0;
};

// Replays the records of `reader` from its position: Begin gives its id a new
// empty list, Data/Delete append to the id's list, Commit emits the id's list
// (counted only when it exists), Abort drops it, other types are skipped. The
// first record that fails to decode ends the scan; it is not an error.
WalReplay replay_records(WalReader& reader);

// As replay_records, handing over each committed transaction's writes as its
// commit record is read instead of collecting them all: only transactions
// still open are held in memory. Returns the number committed.
uint64_t replay_committed(WalReader& reader,
                          const std::function<void(std::vector<WalWrite>& writes)>& on_commit);

}  // namespace lirndb_storage

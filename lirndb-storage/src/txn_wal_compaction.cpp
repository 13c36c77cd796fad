// TxnWal's rewrite of its own file: compaction into the state a replay of
// it gives, or a restore from another log's records, written beside the log
// and renamed over it.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lirndb-core/posix_file.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Status;
using lirndb_core::WalRecordType;

Status TxnWal::compact() {
  // Other processes' records share the file.
  if (shared_) {
    return LirnDBError::InvalidArgument("a log shared between processes is never rewritten");
  }
  lirndb_core::MutexLock g(mu_);
  if (stopped()) return stopped_error();
  LIRNDB_RETURN_IF_ERROR(flush_locked());
  // No fsync may run on the file while it is being replaced.
  SyncTurn turn(*this);
  Status s = rewrite_locked(nullptr);
  turn.durable = s.ok();
  return s;
}

Status TxnWal::restore_from(int fd) {
  if (shared_) {
    return LirnDBError::InvalidArgument("a log shared between processes is never replaced");
  }
  auto own = lirndb_core::duplicate_fd(fd);
  if (!own.ok()) return LirnDBError(own.error());
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> source,
                          WalReader::open_fd(std::move(own).value()));
  lirndb_core::MutexLock g(mu_);
  if (stopped()) return stopped_error();
  LIRNDB_RETURN_IF_ERROR(flush_locked());
  SyncTurn turn(*this);
  Status s = rewrite_locked(source.get());
  turn.durable = s.ok();
  return s;
}

namespace {

// Builds the records of a new log in pieces and hands each full piece to
// the file.
class LogRewriter {
 public:
  explicit LogRewriter(WalFile& out) : out_(out) { piece_.reserve(TxnWal::kWriterBufferSize); }

  Status add(uint8_t type, uint64_t txn_id, uint64_t timestamp, std::string_view key,
             std::string_view value) {
    LIRNDB_RETURN_IF_ERROR(encode_wal_record(&piece_, type, txn_id, timestamp, key, value));
    ++records_;
    if (piece_.size() >= TxnWal::kWriterBufferSize) return write_piece();
    return {};
  }
  Status finish() { return write_piece(); }

  uint64_t records() const { return records_; }
  uint64_t bytes() const { return bytes_; }

 private:
  Status write_piece() {
    if (piece_.empty()) return {};
    LIRNDB_RETURN_IF_ERROR(out_.append(piece_.data(), piece_.size()));
    bytes_ += piece_.size();
    piece_.clear();
    return {};
  }

  WalFile& out_;
  std::string piece_;
  uint64_t records_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace

Status TxnWal::rewrite_locked(WalReader* source) {
  // Replays the file exactly as recovery does (see replay_committed), but
  // keeps the records of the transactions still open at its end. Only a
  // compaction needs the committed state.
  LIRNDB_ASSIGN_OR_RETURN(lirndb_core::Fd current, file_->duplicate());
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader,
                          WalReader::open_fd(std::move(current)));
  // Node maps: an insert that runs out of memory leaves them as they were,
  // so a rewrite that fails part way unwinds cleanly and the old log stays.
  std::unordered_map<std::string, std::string> state;
  struct OpenTxn {
    uint64_t first_seen = 0;
    uint64_t first_offset = 0;
    std::vector<TxnWalEntry> records;
  };
  std::unordered_map<uint64_t, OpenTxn> open;
  uint64_t seen = 0;
  TxnWalEntry e;
  for (uint64_t at = reader->offset(); TxnWalEntry::decode(*reader, &e).ok();
       at = reader->offset()) {
    switch (static_cast<WalRecordType>(e.record_type)) {
      case WalRecordType::TxnBegin: {
        OpenTxn& t = open[e.txn_id];
        t.records.clear();
        t.first_seen = seen++;
        t.first_offset = at;
        t.records.push_back(std::move(e));
        break;
      }
      case WalRecordType::Data:
      case WalRecordType::Delete: {
        auto [it, fresh] = open.try_emplace(e.txn_id);
        if (fresh) {
          it->second.first_seen = seen++;
          it->second.first_offset = at;
        }
        it->second.records.push_back(std::move(e));
        break;
      }
      case WalRecordType::TxnCommit: {
        auto it = open.find(e.txn_id);
        if (it == open.end()) break;
        for (TxnWalEntry& w : it->second.records) {
          if (source != nullptr) break;
          if (w.record_type == lirndb_core::to_byte(WalRecordType::Data)) {
            state.insert_or_assign(std::move(w.key), std::move(w.value));
          } else if (w.record_type == lirndb_core::to_byte(WalRecordType::Delete)) {
            state.erase(w.key);
          }
        }
        open.erase(it);
        break;
      }
      case WalRecordType::TxnAbort:
        open.erase(e.txn_id);
        break;
      default:  // checkpoints and other markers carry no data
        break;
    }
  }
  reader.reset();

  const std::filesystem::path tmp = path_.native() + kCompactingSuffix;
  // Whatever holds the name is gone first (a link: the link alone), so the
  // new log is a file of its own and the rename never puts a link in place.
  {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  }
  // Made before the new log is: after the rename nothing may fail but the
  // directory's fsync.
  const std::filesystem::path dir = path_.parent_path();
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalFile> out,
                          opener_ ? opener_(tmp) : open_posix_wal_file(tmp));
  if (!out) return LirnDBError::Internal("log file opener returned no file");
  // Until the rename, any way out (a failure, or memory running out while
  // the records are encoded) removes the unfinished new log.
  struct Unfinished {
    const std::filesystem::path& tmp;
    bool placed = false;
    ~Unfinished() {
      if (!placed) ::unlink(tmp.c_str());
    }
  } unfinished{tmp};
  auto discard = [&](Status failed) {
    out.reset();
    return failed;
  };
  // A new log left behind by an earlier crash is overwritten.
  if (Status s = out->truncate(0); !s.ok()) return discard(std::move(s));
  LogRewriter w(*out);
  Status s;
  if (source != nullptr) {
    const uint64_t pid = static_cast<uint32_t>(::getpid());
    uint64_t max_counter = 0;
    TxnWalEntry r;
    while (s.ok() && TxnWalEntry::decode(*source, &r).ok()) {
      if ((r.txn_id >> 32) == pid) max_counter = std::max(max_counter, r.txn_id & 0xFFFFFFFFu);
      s = w.add(r.record_type, r.txn_id, r.timestamp, r.key, r.value);
    }
    // New transactions must not continue a restored one.
    raise_next_txn_id((pid << 32) + max_counter + 1);
  } else if (!state.empty()) {
    std::vector<const std::pair<const std::string, std::string>*> sorted;
    sorted.reserve(state.size());
    for (const auto& kv : state) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    const uint64_t id = fetch_next_txn_id();
    const uint64_t ts = cached_timestamp_us();
    s = w.add(lirndb_core::to_byte(WalRecordType::TxnBegin), id, ts, {}, {});
    for (size_t i = 0; i < sorted.size() && s.ok(); ++i) {
      s = w.add(lirndb_core::to_byte(WalRecordType::Data), id, ts, sorted[i]->first,
                sorted[i]->second);
    }
    if (s.ok()) s = w.add(lirndb_core::to_byte(WalRecordType::TxnCommit), id, ts, {}, {});
  }
  // Only this open's transactions can still commit: one already open in the
  // file when it was opened belonged to a writer that is gone.
  std::vector<OpenTxn*> pending;
  pending.reserve(open.size());
  for (auto& [id, t] : open) {
    if (t.first_offset >= open_end_) pending.push_back(&t);
  }
  std::sort(pending.begin(), pending.end(),
            [](const OpenTxn* a, const OpenTxn* b) { return a->first_seen < b->first_seen; });
  for (size_t i = 0; i < pending.size() && s.ok(); ++i) {
    for (const TxnWalEntry& r : pending[i]->records) {
      s = w.add(r.record_type, r.txn_id, r.timestamp, r.key, r.value);
      if (!s.ok()) break;
    }
  }
  if (s.ok()) s = w.finish();
  if (s.ok()) s = out->sync();
  if (!s.ok()) return discard(std::move(s));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return discard(LirnDBError::FromErrno(errno));
  unfinished.placed = true;

  // The name now holds the new log: every later write goes there.
  file_ = std::move(out);
  file_end_ = w.bytes();
  open_end_ = 0;
  written_total_.fetch_add(w.bytes(), std::memory_order_release);
  entry_count_.store(w.records(), std::memory_order_relaxed);
  // Until the directory is on disk a crash may bring back the old log, and
  // with it lose whatever is appended to the new one from here on.
  Status d(lirndb_core::fsync_directory(dir));
  if (!d.ok()) stop(d.error());
  return d;
}

}  // namespace lirndb_storage

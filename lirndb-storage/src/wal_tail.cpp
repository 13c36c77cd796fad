#include "lirndb-storage/src/wal_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/wal_record.h"
#include "lirndb-storage/src/wal_timestamp.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;
using lirndb_core::WalRecordType;

WalTail classify_wal_tail(std::string_view head, uint64_t tail_size) {
  if (tail_size == 0) return WalTail::kNone;
  if (tail_size < 4 || head.size() < 4) return WalTail::kTorn;  // a length field cut short
  const uint32_t length = wal_get32(head.data());
  if (length < kWalMinLength) return WalTail::kDamaged;
  // A whole record is there and still failed: damaged, not torn.
  if (tail_size - 4 >= length) return WalTail::kDamaged;
  // The record runs past the end. With its header present, it must look like
  // the start of a real record; a header that fails its checks is damage
  // that happens to claim a long length.
  if (tail_size < kWalHeaderSize || head.size() < kWalHeaderSize) return WalTail::kTorn;
  if (!lirndb_core::wal_record_type_from_byte(static_cast<uint8_t>(head[kWalTypeAt]))) {
    return WalTail::kDamaged;
  }
  if (uint64_t{wal_get32(head.data() + kWalKeyLengthAt)} +
          wal_get32(head.data() + kWalValueLengthAt) + kWalMinLength !=
      length) {
    return WalTail::kDamaged;
  }
  return WalTail::kTorn;
}

namespace {

// Copies bytes [from, end) of `reader` to a new side file next to `log` and
// returns its path.
Result<std::filesystem::path> save_tail_copy(WalReader& reader, uint64_t from,
                                             const std::filesystem::path& log) {
  std::filesystem::path side = log;
  side += fmt::format(".damaged-{}-{}", from, cached_timestamp_us());
  auto opened = lirndb_core::open_file(side, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!opened.ok()) return LirnDBError(opened.error());
  lirndb_core::Fd fd = std::move(opened).value();
  // At most 1 MiB at a time, and no more room than the tail needs.
  const uint64_t tail = reader.size() > from ? reader.size() - from : 1;
  const size_t chunk_bytes = static_cast<size_t>(std::min<uint64_t>(tail, uint64_t{1} << 20));
  std::unique_ptr<char[]> chunk(new char[chunk_bytes]);
  Status s;
  for (uint64_t off = from; off < reader.size() && s.ok();) {
    auto got = reader.read_at(off, chunk.get(), chunk_bytes);
    if (!got.ok()) {
      s = std::move(got).error();
      break;
    }
    if (*got == 0) break;
    s = Status(lirndb_core::write_all(fd.get(), chunk.get(), *got));
    off += *got;
  }
  if (s.ok()) s = Status(lirndb_core::fsync_fd(fd.get()));
  fd.reset();
  if (s.ok()) s = Status(lirndb_core::fsync_directory(side.parent_path()));
  if (!s.ok()) return s.error();
  return side;
}

// Before the bytes of `reader` after `valid_end` are cut from the log at
// `log`: sets a damaged tail aside (read_to_last_record).
Status save_tail_if_damaged(WalReader& reader, uint64_t valid_end, const std::filesystem::path& log,
                            std::filesystem::path* saved) {
  char head[kWalHeaderSize];
  LIRNDB_ASSIGN_OR_RETURN(size_t got, reader.read_at(valid_end, head, sizeof head));
  if (classify_wal_tail(std::string_view(head, got), reader.size() - valid_end) !=
      WalTail::kDamaged) {
    return {};
  }
  LIRNDB_ASSIGN_OR_RETURN(*saved, save_tail_copy(reader, valid_end, log));
  // The commits behind the damage are no longer replayed: the host hears of
  // it, in one line so concurrent output does not split it.
  const std::string notice = fmt::format(
      "[LIRNDB] Damaged record at offset {} of {}: {} bytes from there on set aside in {} and "
      "not replayed\n",
      valid_end, log.string(), reader.size() - valid_end, saved->string());
  std::fputs(notice.c_str(), stderr);
  return {};
}

}  // namespace

Result<uint64_t> read_to_last_record(WalReader& reader, WalFile* file,
                                     const std::filesystem::path& log,
                                     absl::FunctionRef<void(const TxnWalEntry&)> on_record,
                                     std::filesystem::path* saved) {
  uint64_t valid_end = reader.offset();
  TxnWalEntry e;
  while (TxnWalEntry::decode(reader, &e).ok()) {
    on_record(e);
    valid_end = reader.offset();
  }
  if (file == nullptr || valid_end == reader.size()) return valid_end;
  std::filesystem::path side;
  LIRNDB_RETURN_IF_ERROR(save_tail_if_damaged(reader, valid_end, log, saved ? saved : &side));
  LIRNDB_RETURN_IF_ERROR(file->truncate(valid_end));
  return valid_end;
}

Status end_dead_writer(WalFile& file, const std::filesystem::path& log, uint32_t dead_pid) {
  // The log's own file only: one that gained a name is never written.
  LIRNDB_ASSIGN_OR_RETURN(const WalFile::Stat st, file.stat());
  if (st.links != 1) return LirnDBError::Io(log.string() + " is not a file of its own");
  LIRNDB_ASSIGN_OR_RETURN(lirndb_core::Fd fd, file.duplicate());
  LIRNDB_ASSIGN_OR_RETURN(std::unique_ptr<WalReader> reader, WalReader::open_fd(std::move(fd)));
  absl::flat_hash_set<uint64_t> open;
  auto track = [&](const TxnWalEntry& e) {
    if (static_cast<uint32_t>(e.txn_id >> 32) != dead_pid) return;
    switch (static_cast<WalRecordType>(e.record_type)) {
      case WalRecordType::TxnBegin:
      case WalRecordType::Data:
      case WalRecordType::Delete:
        open.insert(e.txn_id);
        break;
      case WalRecordType::TxnCommit:
      case WalRecordType::TxnAbort:
        open.erase(e.txn_id);
        break;
      default:
        break;
    }
  };
  LIRNDB_RETURN_IF_ERROR(read_to_last_record(*reader, &file, log, track));
  if (!open.empty()) {
    // Every process that follows the log, and every replay, lets the
    // transactions go at these records; none of them can commit any more.
    std::string aborts;
    const uint64_t ts = cached_timestamp_us();
    for (uint64_t id : open) {
      LIRNDB_RETURN_IF_ERROR(encode_wal_record(
          &aborts, lirndb_core::to_byte(WalRecordType::TxnAbort), id, ts, {}, {}));
    }
    LIRNDB_RETURN_IF_ERROR(file.append(aborts.data(), aborts.size()));
  }
  return file.sync();
}

}  // namespace lirndb_storage

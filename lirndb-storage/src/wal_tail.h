// The log's tail: bytes after its last readable record, and their repair.
//
// Appends must never land behind unreadable bytes, so before a log is
// written again its tail is cut off. One record cut short is what a crash
// mid-write leaves, and is cut at once; anything else may be damage worth
// examining, and is first copied to a side file next to the log
// ("<log>.damaged-<offset>-<µs>").
//
// Thread-safety: the functions keep no state. The caller must be the only
// writer of the log while a tail is cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "lirndb-core/result.h"
#include "lirndb-storage/src/wal_file.h"
#include "lirndb-storage/src/wal_reader.h"
#include "lirndb-storage/src/wal_record.h"

namespace lirndb_storage {

// What the bytes after the last readable record are.
enum class WalTail {
  kNone,     // no bytes after the last readable record
  kTorn,     // one record cut short (a crash mid-write): safe to cut
  kDamaged,  // anything else: save before cutting
};

// Classifies a tail of `tail_size` bytes whose first bytes are `head` (at
// least min(tail_size, kWalHeaderSize) of them).
WalTail classify_wal_tail(std::string_view head, uint64_t tail_size);

// Scans to the last readable record, sets a damaged tail aside and cuts:
// reads `reader` from its position to the last record that decodes, handing
// each to `on_record`, and returns the offset just past it. With a `file`
// (the log's append side), the bytes after that record are then cut from
// it. A torn tail is cut silently; a damaged one is first copied to a new
// side file next to `log`, whose path goes to *saved (left as it is when
// nothing was saved), and a "[LIRNDB]" notice on standard error names the
// offset, the size set aside and the side file. Without a file, nothing is
// changed.
lirndb_core::Result<uint64_t> read_to_last_record(
    WalReader& reader, WalFile* file, const std::filesystem::path& log,
    absl::FunctionRef<void(const TxnWalEntry&)> on_record, std::filesystem::path* saved = nullptr);

// Ends what a writer that died inside the gate of the shared log `file`
// (whose name is `log`, for a side file) left: its unreadable tail is cut as
// at open, then an abort record is appended for each of its transactions
// still open in the file (those whose id carries `dead_pid`: ids are
// (pid << 32) + counter), and the file is fsynced. Reads go through a
// duplicate of the file's descriptor, and a file with another name is never
// written (Io). The caller is inside the gate: no one else appends.
lirndb_core::Status end_dead_writer(WalFile& file, const std::filesystem::path& log,
                                    uint32_t dead_pid);

}  // namespace lirndb_storage

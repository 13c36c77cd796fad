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

#include "lirndb-core/result.h"
#include "lirndb-storage/src/wal_reader.h"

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

// Before the bytes of `reader` after `valid_end` are cut from the log at
// `log`: a damaged tail is copied to a new side file, whose path goes to
// *saved (left as it is when nothing was saved), and a "[LIRNDB]" notice on
// standard error names the offset, the size set aside and the side file. A
// torn tail is cut silently.
lirndb_core::Status save_tail_if_damaged(WalReader& reader, uint64_t valid_end,
                                         const std::filesystem::path& log,
                                         std::filesystem::path* saved);

// Cuts bytes after the last readable record of the log at `path` (a damaged
// tail is first copied to a side file, as at open). For a shared log whose
// last writer died while writing; the caller must be the only writer.
lirndb_core::Status cut_unreadable_log_tail(const std::filesystem::path& path);

}  // namespace lirndb_storage

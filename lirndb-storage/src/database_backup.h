// Backup and restore of an open database: copying its files
// into a backup directory with a manifest, listing the backups under a root,
// checking a backup's content against its manifest, and copying a backup
// back under an open database.
//
// A backup holds every regular file of the database directory at the same
// relative path, except the top-level ".lock" and ".mvcc_metadata" (they
// belong to the processes that have the database open), plus
// "manifest.json", written last. Links are never followed inside the
// directories copied between, and only regular files are read or written
// (see backup_files.h). The log is copied up to the length it had, complete
// and fsynced, when the backup began; a restore puts it back under the log
// mutex once no commit is under way, holding new commits until it is in
// place, so what the open handle commits afterwards follows it.
//
// Failures are error values (LirnDBError::Backup for the file steps); the
// exports map them onto their failure values.
//
// Thread-safety: every call may run while other threads use the database.
// Create serialises with commits only on the log mutex; restore waits for
// the commits under way when it comes to the log (see
// DurableStorage::restore_log).
#pragma once

#include <time.h>

#include <filesystem>
#include <string>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"

namespace lirndb_storage {

// Copies the database into `backup_dir` (created with its parents) and
// writes its manifest. Refused, before anything is created, when
// `backup_dir` is, lies inside or contains the database directory. An older
// manifest there is removed first, so a create that fails midway leaves an
// unfinished backup, never a stale complete one. Fails on a failed log sync
// and on any failed copy, fsync or manifest write.
lirndb_core::Status backup_create(Database& db, const std::filesystem::path& backup_dir);

// The list output: `[` + one item per subdirectory of `root` holding a
// readable manifest, newest `timestamp_us` first (equal ones in listing
// order) + `]`, each item
// {"name":"lirndb-backup-N","timestamp":"lirndb-backup-N","size_bytes":0}.
// "[]" when `root` does not exist; an error when it cannot be listed.
lirndb_core::Result<std::string> backup_list_json(const std::filesystem::path& root);

// What a backup directory's content is against its manifest.
enum class BackupState {
  kIntact,   // every file's digest, the combined checksum, count and size agree
  kEmpty,    // they agree, and there are no files
  kAltered,  // something differs: a file altered, added or removed, or the manifest edited
};

// Checks `backup_dir`: recomputes the SHA-256 of every file but the
// top-level manifest, the combined checksum, the file count and the total
// size. An error when the manifest is missing, larger than 1 MiB, not a
// regular file or does not parse, or when a file cannot be read.
lirndb_core::Result<BackupState> backup_verify(const std::filesystem::path& backup_dir);

// Copies an intact backup into the database directory over the files of
// the same names (files the backup lacks stay), the log last (see
// DurableStorage::restore_log): a commit either returns before the log is
// replaced (and is replaced with it) or follows the restored log. The handle
// keeps its in-memory state; the restored data takes effect at the next
// open. Refused, changing nothing, for a backup that is not kIntact, for
// directories that overlap, and in multi-process mode (other processes
// append to the shared log).
lirndb_core::Status backup_restore(Database& db, const std::filesystem::path& backup_dir);

// `t` as local time in RFC 3339 form: YYYY-MM-DDTHH:MM:SS, a fraction of 3,
// 6 or 9 digits (the fewest that show the nanoseconds exactly; none for 0),
// and the offset from UTC as +HH:MM or -HH:MM, rounded to the minute.
std::string rfc3339_local(const timespec& t);

}  // namespace lirndb_storage

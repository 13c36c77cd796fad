// Backup support: the file walks over a database directory and a backup
// directory, SHA-256 checksums, the manifest record and its JSON text.
//
// A walk lists regular files only. It follows no symbolic link, opens no
// FIFO, socket or device, and cannot loop. Lists come back sorted by
// relative path (byte order), so a backup and its verification checksum the
// same files in the same order whatever order the directories list in.
//
// Every failure is LirnDBError::Backup ("Backup error: {}") with the texts
// below; a walk that fails midway leaves what it appended in the list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirndb-core/result.h"

namespace lirndb_storage {

// (relative path, absolute path). The relative path is the file's path below
// the walked root, components joined by "/", invalid UTF-8 replaced by
// U+FFFD. The absolute path is root / relative path, in the listing's bytes.
using BackupFileList = std::vector<std::pair<std::string, std::filesystem::path>>;

// The manifest record, "manifest.json" at the top of a backup directory.
struct BackupMetadata {
  uint64_t timestamp_us = 0;  // creation time, microseconds since the epoch
  std::string created_at;     // creation time, local time, RFC 3339
  uint64_t size_bytes = 0;    // sum of the copied files' sizes
  uint64_t file_count = 0;    // number of copied files
  std::string database_version;
  std::string checksum;  // calculate_combined_checksum of the copied files
  std::string source_path;

  friend bool operator==(const BackupMetadata&, const BackupMetadata&) = default;

  // The manifest text: one object, the seven members in field order,
  // two-space indentation, no trailing line break. Texts that are not valid
  // UTF-8 are written with U+FFFD in place of the bad bytes.
  lirndb_core::Result<std::string> to_json() const;

  // Strict reader. Accepts an object (members in any order, unknown members
  // skipped; a repeated member fails with "duplicate field `{}`", a missing
  // one with "missing field `{}`") or an array of exactly the seven values in
  // field order; nothing but whitespace may follow. Numbers must be
  // non-negative integers that fit 64 bits. Fails with
  // LirnDBError::Serialization carrying the reader's message.
  static lirndb_core::Result<BackupMetadata> from_json(std::string_view text);
};

class BackupManager {
 public:
  explicit BackupManager(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

  const std::filesystem::path& db_path() const { return db_path_; }

  // Every regular file below the database directory (its lock file and
  // markers included). Fails with "Source database path does not exist"
  // when the directory's metadata cannot be read.
  lirndb_core::Result<BackupFileList> collect_files() const;

  // Every regular file below `backup_dir` except the top-level
  // "manifest.json".
  lirndb_core::Result<BackupFileList> collect_backup_files(
      const std::filesystem::path& backup_dir) const;

  // Appends the regular files below `dir` (which lies under `root`) to
  // `list`, depth first, in listing order. Fails with "Failed to read
  // directory: {}" or "Failed to read entry: {}" and the system's text.
  static lirndb_core::Status collect_files_recursive(const std::filesystem::path& dir,
                                                     const std::filesystem::path& root,
                                                     BackupFileList& list);
  static lirndb_core::Status collect_backup_files_recursive(const std::filesystem::path& dir,
                                                            const std::filesystem::path& root,
                                                            BackupFileList& list) {
    return collect_files_recursive(dir, root, list);
  }

  // Lowercase hex SHA-256 of a regular file, read in pieces of up to 8192
  // bytes. Fails with "Failed to open file for checksum: {}" (also for
  // anything but a regular file) or "Failed to read file for checksum: {}".
  lirndb_core::Result<std::string> calculate_file_checksum(const std::filesystem::path& file) const;
  // The same for the file open at `fd`, read from offset 0 with pread (the
  // descriptor's offset does not move), so a caller that opened the file
  // itself (without following links, say) hashes exactly what it opened.
  lirndb_core::Result<std::string> calculate_fd_checksum(int fd) const;

  // Lowercase hex SHA-256 of the bytes of `text`. Throws std::bad_alloc
  // when the digest cannot be made (only an allocation failure inside the
  // digest's library ends it without one): an empty text in its place
  // would be a checksum that matches nothing.
  std::string calculate_string_checksum(std::string_view text) const;

  // The backup's combined checksum: the lines "{relative path}:{file hex}"
  // in sorted relative-path order, joined by "\n" (no trailing break), then
  // calculate_string_checksum. Takes (relative path, file checksum) pairs.
  std::string calculate_combined_checksum(
      std::vector<std::pair<std::string, std::string>> file_checksums) const;

 private:
  std::filesystem::path db_path_;
};

// I/O and JSON failures of the backup calls, as LirnDBError::Backup.
lirndb_core::LirnDBError backup_create_dir_error(std::string_view error);
lirndb_core::LirnDBError backup_write_manifest_error(std::string_view error);
lirndb_core::LirnDBError backup_serialize_manifest_error(std::string_view error);
lirndb_core::LirnDBError backup_restore_file_error(std::string_view relative_path,
                                                   std::string_view error);

}  // namespace lirndb_storage

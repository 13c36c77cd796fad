// Small POSIX file helpers of the log and the directory lock. The general
// primitives (Fd, write_all, fsync_directory, replace_file) are in
// lirndb-core/posix_file.h; their std::error_code converts to LirnDBError.
#pragma once

#include <filesystem>
#include <string_view>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"

namespace lirndb_storage {

// Creates `dir` with every missing ancestor (mode 0777 before the umask).
lirndb_core::Status make_directories(const std::filesystem::path& dir);

// Opens `path` with `flags` | O_CLOEXEC, creating it (mode 0666 before the
// umask) when missing. When this call created the file, the parent directory
// is fsynced before returning, so the new name is durable. A symlink at
// `path` is never followed: the call fails with Io "<path> is a symbolic
// link" and nothing it leads to is opened.
lirndb_core::Result<lirndb_core::Fd> open_or_create(const std::filesystem::path& path, int flags);

// Removes `path` if it is a symbolic link (the link itself, never what it
// names). True when one was removed.
bool remove_if_symlink(const std::filesystem::path& path);

// Writes a marker file of the database directory anew with `content`. A
// symlink, or a file with other hard links, at `path` is replaced by a
// file of its own, so nothing outside the directory is ever written. The
// marker is not fsynced: only its existence is tested, by the next open.
lirndb_core::Status write_marker_file(const std::filesystem::path& path, std::string_view content);

}  // namespace lirndb_storage

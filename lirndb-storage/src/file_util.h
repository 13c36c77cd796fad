// Small POSIX file helpers of the log and the directory lock. The general
// primitives (Fd, write_all, fsync_directory, replace_file) are in
// lirndb-core/posix_file.h; their std::error_code converts to LirnDBError.
#pragma once

#include <filesystem>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"

namespace lirndb_storage {

// Creates `dir` with every missing ancestor (mode 0777 before the umask).
lirndb_core::Status make_directories(const std::filesystem::path& dir);

// Opens `path` with `flags` | O_CLOEXEC, creating it (mode 0666 before the
// umask) when missing. When this call created the file, the parent directory
// is fsynced before returning, so the new name is durable.
lirndb_core::Result<lirndb_core::Fd> open_or_create(const std::filesystem::path& path, int flags);

}  // namespace lirndb_storage

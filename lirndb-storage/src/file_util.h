// Small POSIX file helpers shared by the log and the directory lock.
#pragma once

#include <filesystem>

#include "lirndb-core/result.h"

namespace lirndb_storage {

// Forces a directory's entries (created, removed or renamed files) to stable
// storage. Needed after creating a file whose existence must survive a crash.
lirndb_core::Status fsync_directory(const std::filesystem::path& dir);

// Creates `dir` with every missing ancestor (mode 0777 before the umask).
lirndb_core::Status make_directories(const std::filesystem::path& dir);

// Opens `path` with `flags` | O_CLOEXEC, creating it (mode 0666 before the
// umask) when missing. When this call created the file, the parent directory
// is fsynced before returning, so the new name is durable. Returns the fd.
lirndb_core::Result<int> open_or_create(const std::filesystem::path& path, int flags);

// write() of all `n` bytes, retrying short writes and EINTR. On failure some
// prefix of the bytes may have reached the file.
lirndb_core::Status write_all(int fd, const char* data, size_t n);

}  // namespace lirndb_storage

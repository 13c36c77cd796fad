// The files the program reads and the snapshot it writes must be regular
// files. A FIFO blocks an open or a read until some writer comes, a device
// such as /dev/zero never ends, and the snapshot is written under a temporary
// name and renamed over its path, which would replace a device node or a
// FIFO with a regular file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/error.h"

namespace lirndb_tools {

// Opens `path` read-only (symbolic links followed) without waiting for a
// FIFO's writer, and refuses anything but a regular file with
// IoError::not_regular_file(path). The descriptor is returned in blocking mode,
// close-on-exec, owned by the Fd.
lirndb_core::Expected<lirndb_core::Fd, IoError> open_regular_file(
    const std::filesystem::path& path);

// The size of the open file `fd`.
lirndb_core::Expected<uint64_t, IoError> file_size_of(int fd);

// Reads exactly `len` bytes; a read interrupted by a signal is repeated, an
// early end of file is IoError::unexpected_eof().
lirndb_core::Expected<void, IoError> read_exact(int fd, void* buf, uint64_t len);

// True when `path` exists (symbolic links followed) and is not a regular
// file: an output there must be refused.
bool exists_as_non_regular(const std::filesystem::path& path);

// True when both paths name the same file (device and inode), or, when one
// or both do not exist yet, the same place once made canonical.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace lirndb_tools

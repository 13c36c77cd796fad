// File-system steps of backup and restore that must not be fooled by the
// directories they work in: telling directories apart by device and inode,
// opening paths below an open directory without following links, and
// copying one regular file with its permission bits, fsynced.
//
// Relative paths here are texts of components joined by "/", taken below a
// directory descriptor: every component is opened with openat and
// O_NOFOLLOW, so a link planted anywhere in them fails the call instead of
// leading elsewhere. Files are opened O_NONBLOCK and checked with fstat, so a
// FIFO, socket or device is never read from or written to.
//
// Failures are LirnDBError::Backup with the system's text.
//
// Thread-safety: no state; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"

namespace lirndb_storage {

// LirnDBError::Backup "{what}: {the system's text for err}".
lirndb_core::LirnDBError backup_sys_error(std::string_view what, int err);

// A file's identity on this machine.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

lirndb_core::Result<FileId> file_id(int fd);

// Opens the directory `path` names (links in `path` itself are followed:
// the caller named it).
lirndb_core::Result<lirndb_core::Fd> open_directory(const std::filesystem::path& path);

// True when the directory open at `dir` is `target` or lies anywhere below
// it, found by walking up through ".." to the root.
lirndb_core::Result<bool> lies_within(int dir, FileId target);

// Fails when the two open directories are the same or one lies inside the
// other; `what` names the call in the message.
lirndb_core::Status refuse_overlap(int a, int b, std::string_view what);

// The deepest ancestor of `path` (or `path` itself) that exists, opened, and
// its lexical path. For checks made before directories are created.
struct ExistingAncestor {
  lirndb_core::Fd fd;
  std::filesystem::path path;
};
lirndb_core::Result<ExistingAncestor> nearest_existing(const std::filesystem::path& path);

// The directory at relative path `rel` ("" is `root` itself) below `root`.
// With `create`, missing components are made (0777 before the umask) and
// the directories whose entries changed are added to *changed (relative
// paths), to be fsynced once the copies are done.
lirndb_core::Result<lirndb_core::Fd> open_dir_below(int root, std::string_view rel, bool create,
                                                    std::set<std::string>* changed = nullptr);

// The regular file at `rel` below `root`, opened read-only. nullopt when it
// (or a directory on its way) is gone, or is no longer a regular file: a
// file removed between a walk and the copy is not one to copy.
lirndb_core::Result<std::optional<lirndb_core::Fd>> open_source_below(int root,
                                                                      std::string_view rel);

// fsyncs the directories `changed` names below `root`.
lirndb_core::Status sync_directories(int root, const std::set<std::string>& changed);

struct CopiedFile {
  uint64_t size = 0;   // bytes in the copy
  std::string sha256;  // lowercase hex digest of the copy
};

// Copies the regular file open at `src` to `rel` below `root` (its parents
// created as by open_dir_below), replacing a regular file there: `length`
// bytes when given (fewer is a failure), else to the end. The copy takes the
// source's permission bits and is fsynced, then hashed from its own
// descriptor. A destination that is a link, a directory or any other
// non-regular file fails. The message is `error_text`, ": " and the
// system's text.
lirndb_core::Result<CopiedFile> copy_file_below(int src, std::optional<uint64_t> length, int root,
                                                std::string_view rel,
                                                std::set<std::string>& changed,
                                                std::string_view error_text);

// The relative path of `file` below `root` in the listing's own bytes (the
// walks report a text in which bytes that are not UTF-8 are replaced).
std::string native_relative(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace lirndb_storage

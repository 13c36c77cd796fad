/*
 * Copies regular files between directory trees through open directory descriptors. Relative paths
 * are split into components and opened one at a time without following links, so a symbolic link
 * standing in for a component is refused. copy_file_below reaches its destination through
 * open_dir_below, which notes in a caller-owned set the directories that gained a subdirectory;
 * sync_directories takes that set after the copies and flushes them. The overlap checks compare
 * device and inode numbers instead of path text, so two spellings of one directory count as the
 * same.
 */
#include "lirndb-storage/src/backup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "lirndb-storage/src/backup.h"

namespace lirndb_storage {

using lirndb_core::Fd;
using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

// O_NOFOLLOW guards only the last component of a path, so these flags must be used with one
// component per open.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of a relative path; empty ones (from "a//b") are dropped.
std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive: after a trailing slash start equals the size, find returns npos and
  // the empty piece is dropped. "a//b/" gives "a" and "b".
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) out.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string parent_of(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// The last component of `rel` and the directory holding it, opened.
struct Leaf {
  Fd dir;
  std::string name;
};

// Leaves the last component unopened, so that the caller can inspect and replace it by name
// relative to the held directory. A path without components, such as "" or "/", fails.
Result<Leaf> open_leaf_parent(int root, std::string_view rel, bool create,
                              std::set<std::string>* changed) {
  std::vector<std::string> parts = components(rel);
  if (parts.empty()) return LirnDBError::Backup("empty file path");
  std::string name = std::move(parts.back());
  LIRNDB_ASSIGN_OR_RETURN(Fd dir, open_dir_below(root, parent_of(rel), create, changed));
  return Leaf{std::move(dir), std::move(name)};
}

}  // namespace

LirnDBError backup_sys_error(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += std::generic_category().message(err);
  return LirnDBError::Backup(std::move(m));
}

// Inode numbers are unique only within one device, so both values are needed to identify a
// directory.
Result<FileId> file_id(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return backup_sys_error("Failed to read directory", errno);
  return FileId{st.st_dev, st.st_ino};
}

// Without O_NOFOLLOW here, the path itself may be a link to a directory.
Result<Fd> open_directory(const std::filesystem::path& path) {
  auto fd = lirndb_core::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.ok()) return backup_sys_error("Failed to read directory", fd.error().value());
  return std::move(*fd);
}

// Climbs from `dir` through ".." and compares each level's identity with `target`. `dir` itself is
// compared first, so a directory lies within itself. At the filesystem root ".." leads back to the
// same directory, which ends the climb with false.
Result<bool> lies_within(int dir, FileId target) {
  LIRNDB_ASSIGN_OR_RETURN(FileId here, file_id(dir));
  Fd held;  // the level being looked at, once above `dir`
  int cur = dir;
  // PATH_MAX bounds the depth of any path the kernel resolves; the root is
  // its own parent.
  for (int depth = 0; depth < 4096; ++depth) {
    if (here == target) return true;
    auto up = lirndb_core::open_at(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!up.ok()) return backup_sys_error("Failed to read directory", up.error().value());
    Fd parent = std::move(*up);
    LIRNDB_ASSIGN_OR_RETURN(FileId above, file_id(parent.get()));
    if (above == here) return false;
    // `held` keeps the new level open while `cur` borrows its descriptor; the assignment closes
    // the level below, which is no longer needed.
    held = std::move(parent);
    cur = held.get();
    here = above;
  }
  return LirnDBError::Backup("directory nesting too deep");
}

// Checks both directions, since either directory may contain the other; the same directory given
// twice is caught as well.
Status refuse_overlap(int a, int b, std::string_view what) {
  LIRNDB_ASSIGN_OR_RETURN(const FileId id_a, file_id(a));
  LIRNDB_ASSIGN_OR_RETURN(const FileId id_b, file_id(b));
  LIRNDB_ASSIGN_OR_RETURN(const bool a_in_b, lies_within(a, id_b));
  LIRNDB_ASSIGN_OR_RETURN(const bool b_in_a, lies_within(b, id_a));
  if (a_in_b || b_in_a) {
    return LirnDBError::Backup(std::string(what) +
                               ": the backup directory and the database directory overlap");
  }
  return lirndb_core::OkStatus();
}

// Strips trailing components until something opens; only ENOENT moves up, any other error is
// returned. With neither "x/y" nor "x" present, a relative path ends at ".", because an empty
// parent is replaced by it. What is found need not be a directory, and O_NONBLOCK keeps a FIFO
// from stalling the open.
Result<ExistingAncestor> nearest_existing(const std::filesystem::path& path) {
  std::filesystem::path p = path.empty() ? std::filesystem::path(".") : path;
  for (;;) {
    auto fd =
        lirndb_core::open_at(AT_FDCWD, p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd.ok()) return ExistingAncestor{std::move(*fd), p};
    if (fd.error().value() != ENOENT) {
      return backup_sys_error("Failed to create backup directory", fd.error().value());
    }
    std::filesystem::path up = p.parent_path();
    if (up.empty()) up = ".";
    if (up == p) return backup_sys_error("Failed to create backup directory", ENOENT);
    p = std::move(up);
  }
}

Result<Fd> open_dir_below(int root, std::string_view rel, bool create,
                          std::set<std::string>* changed) {
  // Opening "." yields a descriptor this function owns, so replacing `cur` never closes the
  // caller's `root`. An empty `rel` returns this one.
  auto first = lirndb_core::open_at(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!first.ok()) return backup_sys_error("Failed to create directory", first.error().value());
  Fd cur = std::move(*first);
  std::string walked;
  for (const std::string& part : components(rel)) {
    if (create) {
      if (::mkdirat(cur.get(), part.c_str(), 0777) == 0) {
        // `walked` still names the parent here, as it grows only after the open below. Creating
        // both parts of "a/b" records "" (the root) and then "a".
        if (changed) changed->insert(walked);
      } else if (errno != EEXIST) {
        return backup_sys_error("Failed to create directory", errno);
      }
    }
    // EEXIST was accepted above without knowing what exists, so this open is what rejects a link
    // or a plain file.
    auto next = lirndb_core::open_at(cur.get(), part.c_str(), kDirFlags);
    if (!next.ok()) return backup_sys_error("Failed to create directory", next.error().value());
    cur = std::move(*next);
    if (!walked.empty()) walked += '/';
    walked += part;
  }
  return cur;
}

// An empty optional means there is no regular file to copy, which the caller can tell apart from a
// real error.
Result<std::optional<Fd>> open_source_below(int root, std::string_view rel) {
  const std::vector<std::string> parts = components(rel);
  if (parts.empty()) return LirnDBError::Backup("empty file path");
  // A component that vanished, or was replaced by a link or a file, means
  // the file is no longer there to copy.
  auto gone = [](int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; };
  auto top = lirndb_core::open_at(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!top.ok()) return backup_sys_error("Failed to read directory", top.error().value());
  Fd cur = std::move(*top);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = lirndb_core::open_at(cur.get(), parts[i].c_str(), kDirFlags);
    if (!next.ok()) {
      if (gone(next.error().value())) return std::optional<Fd>();
      return backup_sys_error("Failed to read directory", next.error().value());
    }
    cur = std::move(*next);
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular-file test below
  // then turns it away.
  auto leaf = lirndb_core::open_at(cur.get(), parts.back().c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!leaf.ok()) {
    const int err = leaf.error().value();
    // ENXIO: a socket, or a FIFO's peer side.
    if (gone(err) || err == ENXIO) return std::optional<Fd>();
    return backup_sys_error("Failed to read entry", err);
  }
  Fd file = std::move(*leaf);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return backup_sys_error("Failed to read entry", errno);
  if (!S_ISREG(st.st_mode)) return std::optional<Fd>();
  return std::optional<Fd>(std::move(file));
}

// Flushes the parents of newly created directories, because a new directory's entry lives in its
// parent. The empty string in the set stands for `root` itself.
Status sync_directories(int root, const std::set<std::string>& changed) {
  for (const std::string& rel : changed) {
    LIRNDB_ASSIGN_OR_RETURN(Fd dir, open_dir_below(root, rel, false));
    if (auto s = lirndb_core::fsync_fd(dir.get()); !s.ok()) {
      return backup_sys_error("Failed to sync directory", s.error().value());
    }
  }
  return lirndb_core::OkStatus();
}

// With `length` set, exactly that many leading bytes are copied, so bytes appended to the source
// later are left out; without it, the copy runs to the end of the source.
Result<CopiedFile> copy_file_below(int src, std::optional<uint64_t> length, int root,
                                   std::string_view rel, std::set<std::string>& changed,
                                   std::string_view error_text) {
  struct stat src_st;
  if (::fstat(src, &src_st) != 0) return backup_sys_error(error_text, errno);
  LIRNDB_ASSIGN_OR_RETURN(Leaf leaf, open_leaf_parent(root, rel, true, &changed));
  // Only a regular file is replaced, and by rename: a second hard link to
  // it (a file outside) keeps its contents. Anything else stays as it is.
  struct stat st;
  if (::fstatat(leaf.dir.get(), leaf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return backup_sys_error(error_text, ELOOP);
    if (S_ISDIR(st.st_mode)) return backup_sys_error(error_text, EISDIR);
    if (!S_ISREG(st.st_mode)) return backup_sys_error(error_text, EINVAL);
  } else if (errno != ENOENT) {
    return backup_sys_error(error_text, errno);
  }

  // A failure of the copy's own steps; the writer reports an empty code then.
  std::optional<LirnDBError> failed;
  CopiedFile out;
  auto copy = [&](int dst) -> lirndb_core::SysStatus {
    constexpr size_t kPiece = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[kPiece]);
    uint64_t copied = 0;
    for (;;) {
      size_t want = kPiece;
      if (length) {
        if (copied == *length) break;
        // Caps the last piece at the remaining bytes: a length of 600 KiB is requested as 256, 256
        // and 88 KiB when no read falls short. A length of 0 stops before any read.
        want = static_cast<size_t>(std::min<uint64_t>(want, *length - copied));
      }
      // The explicit offset leaves the position of `src` alone and resumes correctly after a short
      // read.
      const ssize_t n = ::pread(src, buf.get(), want, static_cast<off_t>(copied));
      if (n < 0) {
        if (errno == EINTR) continue;
        return lirndb_core::errno_code(errno);
      }
      // The source ended before the length its owner vouched for.
      if (n == 0) {
        if (length) return lirndb_core::errno_code(ENODATA);
        break;
      }
      LIRNDB_RETURN_IF_ERROR(lirndb_core::write_all(dst, buf.get(), static_cast<size_t>(n)));
      copied += static_cast<uint64_t>(n);
    }
    // Set after the writes, because writing can clear the set-user-ID and set-group-ID bits.
    if (::fchmod(dst, src_st.st_mode & 07777) != 0) return lirndb_core::errno_code(errno);
    // Hashes the bytes read back from the destination, not the source buffer, so the checksum
    // describes the copy. The empty database path is not used by this call.
    auto digest = BackupManager({}).calculate_fd_checksum(dst);
    if (!digest.ok()) {
      failed = std::move(digest).error();
      return std::error_code();
    }
    out.sha256 = std::move(*digest);
    struct stat dst_st;
    if (::fstat(dst, &dst_st) != 0) {
      failed = backup_sys_error("Failed to read file metadata", errno);
      return std::error_code();
    }
    out.size = static_cast<uint64_t>(dst_st.st_size);
    return {};
  };
  auto replaced = lirndb_core::replace_file_at(leaf.dir.get(), leaf.name, copy);
  // Tested before `replaced`, whose code would be empty for these failures and would hide the real
  // message.
  if (failed) return *std::move(failed);
  if (!replaced.ok()) return backup_sys_error(error_text, replaced.error().code.value());
  return out;
}

// Strips the root as raw bytes, so names that are not valid UTF-8 survive unchanged:
// "/data/db//wal/1" below "/data/db" gives "wal/1". Otherwise the path is computed lexically,
// without touching the filesystem.
std::string native_relative(const std::filesystem::path& file, const std::filesystem::path& root) {
  const std::string& f = file.native();
  const std::string& r = root.native();
  if (!r.empty() && f.size() > r.size() && f.compare(0, r.size(), r) == 0) {
    size_t at = r.size();
    while (at < f.size() && f[at] == '/') ++at;
    return f.substr(at);
  }
  return file.lexically_relative(root).native();
}

}  // namespace lirndb_storage

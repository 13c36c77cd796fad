/*
 * Copies an open database out to a directory, checks such a copy, lists the copies under a root,
 * and puts one back. Create pins the synced log first, copies the files while collecting a digest
 * for each, fsyncs the directories, and writes the manifest once the rest is in place. The
 * manifest is therefore the sign of a finished copy, and verify, list and restore start from
 * reading it. Restore runs the same check as verify before it writes any file, then hands the log
 * to the database last. Files are opened relative to held directory descriptors, which keeps the
 * steps of one call on the same directories.
 */
#include "lirndb-storage/src/database_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/utf8.h"
#include "lirndb-core/version.h"
#include "lirndb-storage/src/backup.h"
#include "lirndb-storage/src/backup_files.h"
#include "lirndb-storage/src/durable_storage.h"
#include "lirndb-storage/src/file_util.h"
#include "lirndb-storage/src/lock.h"
#include "lirndb-storage/src/process_coordination.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_storage {

using lirndb_core::Fd;
using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

constexpr char kManifest[] = "manifest.json";
constexpr const char* kDatabaseVersion = lirndb_core::kVersion;
// A manifest is seven short members; anything larger is not one.
constexpr size_t kMaxManifestBytes = size_t{1} << 20;

// Files of the running database that a copy must never carry: the lock and
// the multi-process header describe the processes that have it open.
bool belongs_to_open_database(std::string_view rel) {
  // The whole relative path is compared, so a file of the same name in a subdirectory is still
  // copied. Restore applies this test too: a backup that holds such a file must not overwrite the
  // one in use.
  return rel == DatabaseLock::kFileName || rel == kMvccMetadataFile;
}

// The checks run on the opened descriptor, not on the path, so the file examined is the file read.
// O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on a FIFO of this name
// before the regular-file test rejects it.
Result<BackupMetadata> read_manifest(int dir) {
  auto fail = [](int err) { return backup_sys_error("Failed to read manifest", err); };
  auto opened = lirndb_core::open_at(dir, kManifest,
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened.ok()) return fail(opened.error().value());
  const Fd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (static_cast<uint64_t>(st.st_size) > kMaxManifestBytes) return fail(EFBIG);
  // Read one byte past the limit: a file that grew since fstat is refused too.
  std::string text(kMaxManifestBytes + 1, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so this continues until end of file or a full
  // buffer. A file of exactly 1048576 bytes passes; one more byte fills the buffer and is refused
  // below.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxManifestBytes) return fail(EFBIG);
  text.resize(got);
  auto meta = BackupMetadata::from_json(text);
  if (!meta.ok()) return LirnDBError::Backup("Failed to parse manifest: " + meta.error().message());
  return meta;
}

// The state starts as altered, so a result counts as intact only after the comparison has said so.
struct CheckedBackup {
  BackupFileList files;
  BackupState state = BackupState::kAltered;
};

// Reads the manifest first, so a directory without one fails before any hashing. A mismatch is
// reported as a state; an error means that the check could not be completed.
Result<CheckedBackup> check_backup(const std::filesystem::path& dir, int dir_fd) {
  LIRNDB_ASSIGN_OR_RETURN(const BackupMetadata manifest, read_manifest(dir_fd));
  const BackupManager manager(dir);
  LIRNDB_ASSIGN_OR_RETURN(BackupFileList files, manager.collect_backup_files(dir));
  std::vector<std::pair<std::string, std::string>> digests;
  digests.reserve(files.size());
  uint64_t size = 0;
  for (const auto& [rel, full] : files) {
    LIRNDB_ASSIGN_OR_RETURN(std::optional<Fd> fd,
                            open_source_below(dir_fd, native_relative(full, dir)));
    if (!fd) return LirnDBError::Backup(fmt::format("Failed to read entry: {} is gone", rel));
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) {
      return backup_sys_error("Failed to read file metadata", errno);
    }
    LIRNDB_ASSIGN_OR_RETURN(std::string digest, manager.calculate_fd_checksum(fd->get()));
    size += static_cast<uint64_t>(st.st_size);
    digests.emplace_back(rel, std::move(digest));
  }
  // The cheap comparisons come first: with a manifest of 2 files and 30 bytes, finding one file of
  // 10 bytes settles the answer without combining the digests. The digests are moved away here and
  // must not be used afterwards.
  const bool agree = files.size() == manifest.file_count && size == manifest.size_bytes &&
                     manager.calculate_combined_checksum(std::move(digests)) == manifest.checksum;
  CheckedBackup out;
  // Disagreement wins over emptiness: no files against a manifest count of 3 is altered, while no
  // files against a matching manifest is empty.
  out.state =
      !agree ? BackupState::kAltered : (files.empty() ? BackupState::kEmpty : BackupState::kIntact);
  out.files = std::move(files);
  return out;
}

// fsyncs `dir` and its lexical ancestors up to and including `top`: the
// directories that creating `dir` below `top` changed.
Status sync_created_chain(const std::filesystem::path& dir, const std::filesystem::path& top) {
  // A new name becomes durable through an fsync of its parent. With top /a and dir /a/b/c, this
  // syncs /a/b, then /a, and stops; when dir equals top nothing was created and nothing is synced.
  for (std::filesystem::path p = dir; !p.empty() && p != top; p = p.parent_path()) {
    const std::filesystem::path up = p.parent_path();
    // The root is its own parent, so without this stop a top that is never met would loop forever.
    if (up == p) break;
    if (auto s = lirndb_core::fsync_directory(up); !s.ok()) {
      return LirnDBError::Backup("Failed to create backup directory: " + s.error().message());
    }
  }
  return lirndb_core::OkStatus();
}

}  // namespace

std::string rfc3339_local(const timespec& t) {
  // localtime_r is not required to load the time zone settings itself.
  tzset();
  struct tm tm {};
  const time_t sec = t.tv_sec;
  localtime_r(&sec, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long ns = t.tv_nsec;
  if (ns != 0) {
    // Picks the shortest exact form: 120000000 ns gives .120, 123456000 gives .123456, and 1500
    // gives .000001500.
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  const long offset = tm.tm_gmtoff;
  // Rounds the magnitude and leaves the sign to the format call, so both directions round alike:
  // 19800 s gives 330 minutes, +05:30, and -12600 s gives 210 minutes, -03:30.
  const long minutes = (offset < 0 ? -offset + 30 : offset + 30) / 60;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

Status backup_create(Database& db, const std::filesystem::path& backup_dir) {
  LIRNDB_ASSIGN_OR_RETURN(Fd db_dir, open_directory(db.path()));
  LIRNDB_ASSIGN_OR_RETURN(const FileId db_id, file_id(db_dir.get()));
  // Refused before anything is created: a new directory below the database
  // would be copied into itself.
  LIRNDB_ASSIGN_OR_RETURN(ExistingAncestor existing, nearest_existing(backup_dir));
  // The target may not exist yet, so its nearest existing ancestor is tested, by directory
  // identity rather than by path text.
  LIRNDB_ASSIGN_OR_RETURN(const bool inside, lies_within(existing.fd.get(), db_id));
  if (inside) {
    return LirnDBError::Backup("Failed to create backup directory: it lies in the database");
  }

  // Everything committed before this point is in the log's first `length`
  // bytes, complete records and durable.
  LIRNDB_ASSIGN_OR_RETURN(TxnWal::SyncedLog log, db.open_synced_log());

  std::error_code ec;
  std::filesystem::create_directories(backup_dir, ec);
  if (ec) return LirnDBError::Backup("Failed to create backup directory: " + ec.message());
  LIRNDB_RETURN_IF_ERROR(sync_created_chain(backup_dir, existing.path));
  LIRNDB_ASSIGN_OR_RETURN(Fd out, open_directory(backup_dir));
  // Checks the directory actually opened, now that it exists. A target that contains the database
  // existed beforehand, so refusing it here still leaves nothing newly created.
  LIRNDB_RETURN_IF_ERROR(refuse_overlap(out.get(), db_dir.get(), "Failed to create backup"));
  // Until the new manifest is written this is an unfinished backup.
  if (::unlinkat(out.get(), kManifest, 0) != 0 && errno != ENOENT) {
    return backup_write_manifest_error(std::generic_category().message(errno));
  }

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A negative second count would wrap to a huge value in the unsigned conversion below.
  if (now.tv_sec < 0) return LirnDBError::Backup("the system clock is set before 1970");
  BackupMetadata meta;
  // Microseconds since 1970, with the remainder dropped: 1 s and 2500900 ns give 1002500.
  meta.timestamp_us =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  meta.created_at = rfc3339_local(now);

  const BackupManager manager(db.path());
  LIRNDB_ASSIGN_OR_RETURN(BackupFileList files, manager.collect_files());
  // Done before the emptiness test, so a directory holding just these files counts as having
  // nothing to back up.
  std::erase_if(files, [](const auto& f) { return belongs_to_open_database(f.first); });
  if (files.empty()) return LirnDBError::Backup("No files found in source database");

  // Collects the directories the copies touch, so that they are synced together after the loop
  // instead of once per file.
  std::set<std::string> changed{""};
  std::vector<std::pair<std::string, std::string>> digests;
  digests.reserve(files.size());
  for (const auto& [rel, full] : files) {
    std::optional<Fd> src;
    // The log is read from the descriptor pinned above and cut at its recorded length: if it was
    // 4096 bytes then and has grown to 5000, 4096 are copied. Other files clear the length and are
    // copied whole.
    int from = log.fd.get();
    std::optional<uint64_t> length = log.length;
    if (rel != kWalFile) {
      LIRNDB_ASSIGN_OR_RETURN(src,
                              open_source_below(db_dir.get(), native_relative(full, db.path())));
      // A skipped file adds no digest and no size, so the manifest describes what was copied, not
      // what the walk found.
      if (!src) continue;  // removed (or replaced) since the walk
      from = src->get();
      length.reset();
    }
    LIRNDB_ASSIGN_OR_RETURN(CopiedFile copied,
                            copy_file_below(from, length, out.get(), rel, changed,
                                            fmt::format("Failed to copy file {}", rel)));
    meta.size_bytes += copied.size;
    digests.emplace_back(rel, std::move(copied.sha256));
  }
  if (digests.empty()) return LirnDBError::Backup("No files found in source database");
  // Must precede the manifest, or a crash could leave a manifest that vouches for files whose
  // names were lost.
  LIRNDB_RETURN_IF_ERROR(sync_directories(out.get(), changed));

  // Taken before the digests are moved away on the next statement.
  meta.file_count = digests.size();
  meta.checksum = manager.calculate_combined_checksum(std::move(digests));
  meta.database_version = kDatabaseVersion;
  // The path may hold bytes that are not UTF-8, which JSON text cannot carry.
  meta.source_path = lirndb_core::utf8_lossy(db.path().native());
  LIRNDB_ASSIGN_OR_RETURN(const std::string text, meta.to_json());
  auto written = lirndb_core::replace_file(
      backup_dir / kManifest, [&](int fd) { return lirndb_core::write_all(fd, text); });
  if (!written.ok()) return backup_write_manifest_error(written.error().code.message());
  return lirndb_core::OkStatus();
}

Result<std::string> backup_list_json(const std::filesystem::path& root) {
  struct stat st;
  // Any failure of stat gives the empty list; a root that exists but cannot be opened as a
  // directory is an error.
  if (::stat(root.c_str(), &st) != 0) return std::string("[]");
  struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirClose> dir(::opendir(root.c_str()));
  if (!dir) return backup_sys_error("Failed to read backup directory", errno);
  std::vector<uint64_t> stamps;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        return backup_sys_error("Failed to read directory entry", errno);
      }
      break;
    }
    const std::string_view name(e->d_name);
    // Without this, a manifest in the root itself would be listed as a backup.
    if (name == "." || name == "..") continue;
    // Links to directories count as backups too; only the manifest inside
    // is read, and only as a regular file.
    auto sub =
        lirndb_core::open_at(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Plain files and dangling links end up here; an entry that cannot be used is left out and
    // does not fail the listing.
    if (!sub.ok()) continue;
    const Fd sub_fd = std::move(*sub);
    auto meta = read_manifest(sub_fd.get());
    if (meta.ok()) stamps.push_back(meta->timestamp_us);
  }
  std::stable_sort(stamps.begin(), stamps.end(), std::greater<>());
  std::string out = "[";
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (i > 0) out += ',';
    // The name comes from the manifest's timestamp, not from the subdirectory's name, and the size
    // is a constant 0. Stamps 5 and 9 list as lirndb-backup-9, then lirndb-backup-5.
    out += fmt::format(R"({{"name":"lirndb-backup-{0}","timestamp":"lirndb-backup-{0}",)"
                       R"("size_bytes":0}})",
                       stamps[i]);
  }
  out += ']';
  return out;
}

Result<BackupState> backup_verify(const std::filesystem::path& backup_dir) {
  LIRNDB_ASSIGN_OR_RETURN(Fd dir, open_directory(backup_dir));
  LIRNDB_ASSIGN_OR_RETURN(CheckedBackup checked, check_backup(backup_dir, dir.get()));
  return checked.state;
}

Status backup_restore(Database& db, const std::filesystem::path& backup_dir) {
  // Renaming a restored log over the shared one would drop the records other
  // processes append meanwhile.
  if (db.concurrent()) {
    return LirnDBError::Backup("a database open in multi-process mode is not restored");
  }
  LIRNDB_ASSIGN_OR_RETURN(Fd in, open_directory(backup_dir));
  if (Status made = lirndb_storage::make_directories(db.path()); !made.ok()) {
    return LirnDBError::Backup("Failed to create destination directory: " + made.error().message());
  }
  LIRNDB_ASSIGN_OR_RETURN(Fd db_dir, open_directory(db.path()));
  LIRNDB_RETURN_IF_ERROR(refuse_overlap(in.get(), db_dir.get(), "Failed to restore backup"));
  LIRNDB_ASSIGN_OR_RETURN(CheckedBackup checked, check_backup(backup_dir, in.get()));
  // An empty backup is refused here as well, even though it agrees with its manifest.
  if (checked.state != BackupState::kIntact) {
    return LirnDBError::Backup("the backup does not match its manifest");
  }

  std::set<std::string> changed;
  std::optional<Fd> log;
  for (const auto& [rel, full] : checked.files) {
    if (belongs_to_open_database(rel)) continue;
    LIRNDB_ASSIGN_OR_RETURN(std::optional<Fd> src,
                            open_source_below(in.get(), native_relative(full, backup_dir)));
    if (!src) continue;  // removed since the check
    if (rel == kWalFile) {
      log = std::move(src);  // last, once every other file is in place
      continue;
    }
    LIRNDB_RETURN_IF_ERROR(copy_file_below(src->get(), std::nullopt, db_dir.get(), rel, changed,
                                           fmt::format("Failed to restore file {}", rel)));
  }
  // The other files' directory entries are made durable before the log is replaced; a failure up
  // to here leaves the current log in place.
  LIRNDB_RETURN_IF_ERROR(sync_directories(db_dir.get(), changed));
  // A backup without a log leaves the database's own log as it is.
  if (log) LIRNDB_RETURN_IF_ERROR(db.restore_log(log->get()));
  return lirndb_core::OkStatus();
}

}  // namespace lirndb_storage

#include "lirndb-storage/src/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/utf8.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// ---- SHA-256 -------------------------------------------------------------

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string hex(const unsigned char* d, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 15];
  }
  return out;
}

// SHA-256 as fetched from OpenSSL's default provider, fetched once. OpenSSL
// sets itself up at its first use, and an allocation failure inside that
// leaves it half made (a later fetch reads a lock it never made): the fetch
// is made as this library loads, before any call of the host's. Should
// that fail, a digest fetches again, where OpenSSL reports itself set up.
std::atomic<EVP_MD*> g_sha256{nullptr};

const EVP_MD* sha256_method() {
  if (EVP_MD* md = g_sha256.load(std::memory_order_acquire)) return md;
  if (OPENSSL_init_crypto(0, nullptr) != 1) return nullptr;
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) return nullptr;
  EVP_MD* first = nullptr;
  if (g_sha256.compare_exchange_strong(first, md, std::memory_order_acq_rel)) return md;
  EVP_MD_free(md);  // fetched by another thread meanwhile
  return first;
}

[[maybe_unused]] const EVP_MD* const g_sha256_at_load = sha256_method();

// A SHA-256 in progress. OpenSSL reports failures only for allocation or
// provider faults; those end the digest with an empty result.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    const EVP_MD* md = sha256_method();
    ok_ = ctx_ != nullptr && md != nullptr && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
  }
  void update(const void* p, size_t n) {
    if (ok_ && n > 0) ok_ = EVP_DigestUpdate(ctx_.get(), p, n) == 1;
  }
  std::optional<std::string> finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return std::nullopt;
    return hex(md, len);
  }

 private:
  MdCtx ctx_;
  bool ok_ = false;
};

// ---- walking -------------------------------------------------------------

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Walk {
  BackupFileList& list;
  const std::filesystem::path& root;
  // (device, inode) of the directories being walked; a bind mount that
  // shows a directory inside itself is not entered again.
  std::set<std::pair<dev_t, ino_t>> open_dirs;

  // Walks the directory open at `fd`, whose path below the root is `rel`
  // ("" for the root itself, else ending in "/").
  Status dir(lirndb_core::Fd fd, const std::string& rel) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return LirnDBError::Backup("Failed to read directory: " + errno_text(errno));
    }
    auto id = std::make_pair(st.st_dev, st.st_ino);
    if (!open_dirs.insert(id).second) return lirndb_core::OkStatus();
    std::unique_ptr<DIR, DirClose> d(::fdopendir(fd.get()));
    if (!d) return LirnDBError::Backup("Failed to read directory: " + errno_text(errno));
    fd.release();  // now owned by the DIR stream
    const int dfd = ::dirfd(d.get());
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return LirnDBError::Backup("Failed to read entry: " + errno_text(errno));
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat es;
      if (::fstatat(dfd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) {
        return LirnDBError::Backup("Failed to read entry: " + errno_text(errno));
      }
      std::string child = rel;
      child += name;
      if (S_ISDIR(es.st_mode)) {
        auto cfd = lirndb_core::open_at(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!cfd.ok()) {
          return LirnDBError::Backup("Failed to read directory: " + cfd.error().message());
        }
        LIRNDB_RETURN_IF_ERROR(dir(std::move(cfd).value(), child + "/"));
      } else if (S_ISREG(es.st_mode)) {
        list.emplace_back(lirndb_core::utf8_lossy(child), root / child);
      }
      // Links, FIFOs, sockets and devices are not database files.
    }
    open_dirs.erase(id);
    return lirndb_core::OkStatus();
  }
};

void sort_by_relative_path(BackupFileList& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

Status BackupManager::collect_files_recursive(const std::filesystem::path& dir,
                                              const std::filesystem::path& root,
                                              BackupFileList& list) {
  // The directory named by the caller may itself be a link; nothing below it
  // is followed.
  auto fd = lirndb_core::open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return LirnDBError::Backup("Failed to read directory: " + fd.error().message());
  std::string rel;
  if (dir != root) {
    rel = dir.lexically_relative(root).generic_string();
    if (rel == ".") rel.clear();
    if (!rel.empty()) rel += '/';
  }
  Walk walk{list, root, {}};
  return walk.dir(std::move(fd).value(), rel);
}

Result<BackupFileList> BackupManager::collect_files() const {
  struct stat st;
  if (::stat(db_path_.c_str(), &st) != 0) {
    return LirnDBError::Backup("Source database path does not exist");
  }
  BackupFileList list;
  LIRNDB_RETURN_IF_ERROR(collect_files_recursive(db_path_, db_path_, list));
  sort_by_relative_path(list);
  return list;
}

Result<BackupFileList> BackupManager::collect_backup_files(
    const std::filesystem::path& backup_dir) const {
  BackupFileList list;
  LIRNDB_RETURN_IF_ERROR(collect_backup_files_recursive(backup_dir, backup_dir, list));
  std::erase_if(list, [](const auto& f) { return f.first == "manifest.json"; });
  sort_by_relative_path(list);
  return list;
}

Result<std::string> BackupManager::calculate_file_checksum(
    const std::filesystem::path& file) const {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It is refused
  // right after, like every other non-regular file.
  auto fd = lirndb_core::open_file(file, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd.ok()) {
    return LirnDBError::Backup("Failed to open file for checksum: " + fd.error().message());
  }
  return calculate_fd_checksum(fd->get());
}

Result<std::string> BackupManager::calculate_fd_checksum(int fd) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return LirnDBError::Backup("Failed to open file for checksum: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return LirnDBError::Backup("Failed to open file for checksum: not a regular file");
  }
  Sha256 sha;
  std::array<unsigned char, 8192> buf;
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LirnDBError::Backup("Failed to read file for checksum: " + errno_text(errno));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  auto digest = sha.finish();
  if (!digest) return LirnDBError::Backup("Failed to read file for checksum: digest failed");
  return *std::move(digest);
}

std::string BackupManager::calculate_string_checksum(std::string_view text) const {
  Sha256 sha;
  sha.update(text.data(), text.size());
  std::optional<std::string> digest = sha.finish();
  // Only an allocation failure inside OpenSSL ends here without a digest.
  if (!digest) throw std::bad_alloc();
  return *std::move(digest);
}

std::string BackupManager::calculate_combined_checksum(
    std::vector<std::pair<std::string, std::string>> file_checksums) const {
  std::sort(file_checksums.begin(), file_checksums.end());
  std::string lines;
  for (size_t i = 0; i < file_checksums.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += file_checksums[i].first;
    lines += ':';
    lines += file_checksums[i].second;
  }
  return calculate_string_checksum(lines);
}

LirnDBError backup_create_dir_error(std::string_view error) {
  return LirnDBError::Backup(fmt::format("Failed to create directory: {}", error));
}
LirnDBError backup_write_manifest_error(std::string_view error) {
  return LirnDBError::Backup(fmt::format("Failed to write manifest: {}", error));
}
LirnDBError backup_serialize_manifest_error(std::string_view error) {
  return LirnDBError::Backup(fmt::format("Failed to serialize manifest: {}", error));
}
LirnDBError backup_restore_file_error(std::string_view relative_path, std::string_view error) {
  return LirnDBError::Backup(fmt::format("Failed to restore file {}: {}", relative_path, error));
}

}  // namespace lirndb_storage

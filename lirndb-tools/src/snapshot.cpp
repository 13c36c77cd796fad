#include "lirndb-tools/src/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/io/regular_file.h"
#include "lirndb-tools/src/path_text.h"

namespace lirndb_tools {

namespace {

// Bytes written between two starts of their writeback, so the disk works
// while the rest of the file is being compressed.
constexpr off_t kWritebackStep = off_t{8} << 20;

}  // namespace

std::optional<std::string> write_snapshot_stream(const std::filesystem::path& path,
                                                 const RecordProducer& produce) {
  uint64_t saved_secs = 0;
  uint32_t saved_nanos = 0;
  {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) {
      return std::string("Serialization failed: SystemTime must be later than UNIX_EPOCH");
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    saved_secs = static_cast<uint64_t>(secs.count());
    saved_nanos = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  }
  // The rename below would replace a device node or a FIFO with this file.
  if (exists_as_non_regular(path)) return std::string("Failed to create file: not a regular file");
  // Compressed bytes go to the file in 1 MiB writes as they are produced,
  // and to the disk in 8 MiB steps behind them.
  std::string err;  // the text of a failed write, in the encoder's words
  auto write = [&](int fd) -> lirndb_core::SysStatus {
    std::string pending;
    off_t at = 0, flushed = 0;  // bytes written; of those, sent to writeback
    auto drain = [&](std::string* e) {
      auto w = lirndb_core::write_all(fd, pending);
      if (!w.ok()) {
        *e = w.error().value() == EIO ? "failed to write whole buffer"
                                      : os_error_text(w.error().value());
        return false;
      }
      at += static_cast<off_t>(pending.size());
      pending.clear();
      // Start writing back what is written so far, so the fsync at the end
      // finds little left to do. Only a hint: a failure shows at the fsync.
      if (at - flushed >= kWritebackStep) {
        (void)::sync_file_range(fd, flushed, at - flushed, SYNC_FILE_RANGE_WRITE);
        flushed = at;
      }
      return true;
    };
    GzipEncoder gz([&](std::string_view bytes, std::string* e) {
      pending.append(bytes);
      return pending.size() < (size_t{1} << 20) || drain(e);
    });
    const bool written =
        gz.begin(&err) &&
        produce(
            saved_secs, saved_nanos,
            [&](std::string_view b, std::string* e) { return gz.write(b, e); }, &err) &&
        gz.finish(&err) && drain(&err);
    if (!written) return std::error_code();
    return {};
  };
  auto replaced = lirndb_core::replace_file(path, write);
  if (replaced.ok()) return std::nullopt;
  const lirndb_core::ReplaceError& e = replaced.error();
  switch (e.step) {
    case lirndb_core::ReplaceStep::kCreate:
    case lirndb_core::ReplaceStep::kPublish:
      return "Failed to create file: " + os_error_text(e.code.value());
    case lirndb_core::ReplaceStep::kWrite:
      return "Serialization failed: io error: " + err;
    case lirndb_core::ReplaceStep::kSync:
    case lirndb_core::ReplaceStep::kClose:
    case lirndb_core::ReplaceStep::kSyncDirectory:
      // After a failed sync of the directory the new file is in place, but
      // its name may not survive a crash: the save is not durable.
      return "Serialization failed: io error: " + os_error_text(e.code.value());
  }
  return std::nullopt;
}

namespace {

// One attempt; the message is the inner text of "Failed to load index: {}".
// `structural` is set when the record decoded with the right version but
// failed the structure checks: another attempt cannot do better then.
std::variant<IndexSnapshot, std::string> load_attempt(const std::filesystem::path& path, bool gzip,
                                                      bool* structural) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) {
    // The system's text is told with the path; a refusal names it already.
    const IoError& e = opened.error();
    if (e.os_error() == 0) return "Failed to open file: " + e.to_string();
    return "Failed to open file " + quoted_text(path) + ": " + e.to_string();
  }
  const lirndb_core::Fd fd = std::move(opened).value();
  FdSource file(fd.get());
  std::variant<IndexSnapshot, std::string> r;
  if (gzip) {
    GzipSource z(file);
    r = read_record(z);
    std::string err;
    if (r.index() == 0 && !z.drain(&err)) r = err;
  } else {
    r = read_record(file);
  }
  if (r.index() == 1) return "Deserialization failed: " + std::get<1>(r);
  const auto& s = std::get<0>(r);
  if (s.format_version != kSnapshotFormatVersion) {
    return fmt::format("Incompatible version: {} (expected 1)", s.format_version);
  }
  if (auto bad = validate_snapshot(s)) {
    *structural = true;
    return *bad;
  }
  return r;
}

// True when the file begins with the gzip magic 1F 8B. A plain record
// begins with its version (01 00 00 00), so such a file is never one.
bool file_starts_with_gzip_magic(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  return opened.ok() && starts_with_gzip_magic(opened->get());
}

}  // namespace

bool begins_as_snapshot(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return false;
  unsigned char head[4];
  ssize_t n;
  do {
    n = ::pread(opened->get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const auto len = static_cast<size_t>(n);
  constexpr unsigned char kGzip[] = {0x1f, 0x8b};
  constexpr unsigned char kPlain[] = {kSnapshotFormatVersion, 0, 0, 0};  // little-endian u32
  return std::memcmp(head, kGzip, std::min(len, sizeof kGzip)) == 0 ||
         std::memcmp(head, kPlain, len) == 0;
}

std::variant<IndexSnapshot, std::string> read_snapshot_file(const std::filesystem::path& path) {
  bool structural = false;
  auto first = load_attempt(path, /*gzip=*/true, &structural);
  if (first.index() == 0) return first;
  if (structural || file_starts_with_gzip_magic(path))
    return "Failed to load index: " + std::get<1>(first);
  auto second = load_attempt(path, /*gzip=*/false, &structural);
  if (second.index() == 0) return second;
  return "Failed to load index: " + std::get<1>(second);
}

}  // namespace lirndb_tools

/*
 * Opens and reads files through descriptors, with each failure returned as an IoError. The type
 * check is made on the open descriptor, so it holds for the very file that is later sized and
 * read, even when the path is renamed in between. The two path predicates look at names instead,
 * and their answer holds only at the moment of the call.
 */
#include "lirndb-tools/src/io/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lirndb-tools/src/path_text.h"

namespace lirndb_tools {

lirndb_core::Expected<lirndb_core::Fd, IoError> open_regular_file(
    const std::filesystem::path& path) {
  // O_NONBLOCK makes the open of a FIFO return at once, so that the type check below is reached
  // and can refuse it.
  auto opened = lirndb_core::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) return IoError::from_errno(opened.error().value());
  lirndb_core::Fd fd = std::move(opened).value();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return IoError::not_regular_file(quoted_text(path));
  // The flags are read first so that only O_NONBLOCK is cleared and the other status flags stay.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return IoError::from_errno(errno);
  return fd;
}

lirndb_core::Expected<uint64_t, IoError> file_size_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno);
  if (st.st_size < 0) return IoError::length_overflow();
  return static_cast<uint64_t>(st.st_size);
}

lirndb_core::Expected<void, IoError> read_exact(int fd, void* buf, uint64_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    // At most 1 GiB is asked for per call, so a 3 GiB request takes at least three rounds; a short
    // read just moves p and len on.
    const size_t chunk = len > (1u << 30) ? (1u << 30) : static_cast<size_t>(len);
    const ssize_t n = ::read(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) return IoError::unexpected_eof();
    p += n;
    len -= static_cast<uint64_t>(n);
  }
  return {};
}

bool exists_as_non_regular(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // An error is not yet an answer: a path that does not exist has no inode to compare, so the
  // canonical names decide.
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return a == b;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  if (ec) return a == b;
  return ca == cb;
}

}  // namespace lirndb_tools

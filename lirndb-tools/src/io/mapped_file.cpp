#include "lirndb-tools/src/io/mapped_file.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lirndb-tools/src/io/regular_file.h"

namespace lirndb_tools {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  release();
}

void MappedFile::release() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), static_cast<size_t>(size_));
  data_ = nullptr;
  size_ = 0;
}

ToolsResult<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  LIRNDB_ASSIGN_OR_RETURN(const int fd, open_regular_file(path));
  auto size_or = file_size_of(fd);
  if (!size_or.ok()) {
    ::close(fd);
    return std::move(size_or).error();
  }
  const uint64_t size = *size_or;
  if (size == 0) {
    ::close(fd);
    return MappedFile();
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) return IoError::from_errno(err);
  return MappedFile(static_cast<const std::byte*>(p), size);
}

FloatView::FloatView(const std::byte* p, size_t count) : count_(count) {
  if (count == 0) return;
  if (reinterpret_cast<uintptr_t>(p) % alignof(float) == 0) {
    data_ = reinterpret_cast<const float*>(p);
    return;
  }
  spdlog::warn("Memory map not 4-byte aligned, may impact performance");
  copy_.resize(count);
  std::memcpy(copy_.data(), p, count * sizeof(float));
  data_ = copy_.data();
}

}  // namespace lirndb_tools

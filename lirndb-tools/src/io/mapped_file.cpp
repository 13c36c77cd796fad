/*
 * Owns a read-only mapping of a file and presents floats inside such a mapping as a span. A view
 * read in place does not keep the mapping alive, so the owner must outlive it; moving the owner is
 * harmless because the mapped address stays the same.
 */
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
    // The old mapping must go before its address is overwritten, or it would leak; the self-move
    // test keeps this from unmapping the value being moved.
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
  // The descriptor closes on every way out; the mapping outlives it.
  LIRNDB_ASSIGN_OR_RETURN(const lirndb_core::Fd fd, open_regular_file(path));
  LIRNDB_ASSIGN_OR_RETURN(const uint64_t size, file_size_of(fd.get()));
  if (size == 0) return MappedFile();
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return IoError::from_errno(errno);
  return MappedFile(static_cast<const std::byte*>(p), size);
}

FloatView::FloatView(const std::byte* p, size_t count) : count_(count) {
  if (count == 0) return;
  // A mapping starts on a page, so the offset decides: 128 is read in place, 127 is copied.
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

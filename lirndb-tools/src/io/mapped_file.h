// A whole file mapped read-only and shared.
//
// Invariants: `data()` is null exactly when `size()` is 0 (an empty file is
// never mapped: a mapping of length 0 does not exist); otherwise it is the
// page-aligned start of a mapping of `size()` bytes, released when the owner
// ends. The file descriptor is closed as soon as the mapping exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "lirndb-tools/src/error.h"

namespace lirndb_tools {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Opens `path` read-only (a regular file only: open_regular_file), takes
  // its size from the file's metadata and maps it. Io on any failure,
  // "memory map length overflows isize" for a size beyond the signed 64-bit
  // range.
  static ToolsResult<MappedFile> open(const std::filesystem::path& path);

  const std::byte* data() const { return data_; }
  uint64_t size() const { return size_; }
  std::span<const std::byte> bytes() const { return {data_, static_cast<size_t>(size_)}; }

 private:
  MappedFile(const std::byte* data, uint64_t size) : data_(data), size_(size) {}
  void release();

  const std::byte* data_ = nullptr;
  uint64_t size_ = 0;
};

// `count` float32 values that start at `p` inside a mapping. When `p` is
// suitably aligned the values are read in place; otherwise they are copied
// into an owned buffer (float loads from a misaligned address are undefined
// behaviour in C++), and a warning record is emitted.
class FloatView {
 public:
  FloatView() = default;
  FloatView(const std::byte* p, size_t count);
  FloatView(FloatView&&) noexcept = default;
  FloatView& operator=(FloatView&&) noexcept = default;

  std::span<const float> values() const { return {data_, count_}; }
  bool copied() const { return !copy_.empty(); }

 private:
  std::vector<float> copy_;
  const float* data_ = nullptr;
  size_t count_ = 0;
};

}  // namespace lirndb_tools

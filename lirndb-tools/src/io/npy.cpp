/*
 * Checks a .npy file's header and exposes its matrix as floats over the mapping. The bytes are
 * validated first, from the fixed prefix through the header text to the data length, and only a
 * layout that passed is used to build the reader, which takes over the mapping. The header text is
 * searched for its keys, not parsed as a dictionary, and the helpers that do so also serve the
 * direct-read path with its own error kind and texts.
 */
#include "lirndb-tools/src/io/npy.h"

#include <fmt/format.h>

#include <cstring>

#include "lirndb-core/utf8.h"
#include "lirndb-tools/src/number.h"

namespace lirndb_tools {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Removes every leading and trailing q, paired or not.
std::string_view strip(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

// Builds the value from the highest byte down, so it depends on neither the host's byte order nor
// the alignment of p. Bytes 76 00 (hex) give 118. Width may be at most 4.
uint32_t load_le(const std::byte* p, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

namespace npy_internal {

ToolsResult<std::vector<uint64_t>> scan_shape(std::string_view header, MakeError make,
                                              const char* const (&texts)[3]) {
  size_t key = header.find("'shape':");
  // Both spellings of the key, quotes and colon included, are 8 characters long, so one length
  // serves either.
  size_t key_len = 8;
  if (key == std::string_view::npos) key = header.find("\"shape\":");
  if (key == std::string_view::npos) return make(texts[0]);
  const std::string_view rest = header.substr(key + key_len);
  const size_t open = rest.find('(');
  if (open == std::string_view::npos) return make(texts[1]);
  const size_t close = rest.find(')', open + 1);
  if (close == std::string_view::npos) return make(texts[2]);
  std::string_view inner = rest.substr(open + 1, close - open - 1);
  std::vector<uint64_t> numbers;
  // "3, 4" yields 3, then " 4" trimmed to 4. "5," yields 5, then an empty last piece that is
  // skipped, giving one number. "()" gives an empty list, which the callers refuse by its count.
  for (;;) {
    const size_t comma = inner.find(',');
    const std::string_view part = trim(inner.substr(0, comma));
    const bool last = comma == std::string_view::npos;
    // Only the piece after a final comma may be empty, as in "(5,)" or "()".
    if (!part.empty() || !last) {
      auto v = parse_u64(part);
      if (!v.ok()) return make(fmt::format("Invalid shape entry '{}'", part));
      numbers.push_back(*v);
    }
    if (last) break;
    inner.remove_prefix(comma + 1);
  }
  return numbers;
}

ToolsResult<void> check_dtype_and_order(std::string_view header) {
  LIRNDB_ASSIGN_OR_RETURN(std::string descr, NpyReader::extract_field(header, "descr"));
  // The quotes are already gone, so the bare type text is compared. Big-endian ">f4" is refused,
  // as the bytes are later used without swapping.
  if (descr != "<f4" && descr != "|f4" && descr != "float32") {
    return ToolsError::InvalidNpyHeader(
        fmt::format("Only float32 dtype supported, got '{}'", descr));
  }
  LIRNDB_ASSIGN_OR_RETURN(std::string order, NpyReader::extract_field(header, "fortran_order"));
  for (char& c : order) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (order != "false") {
    return ToolsError::InvalidNpyHeader("Only C-order (fortran_order: False) supported");
  }
  return {};
}

std::optional<uint64_t> data_bytes(uint64_t rows, uint64_t cols) {
  uint64_t floats = 0;
  uint64_t bytes = 0;
  // Both products are checked: 2^62 rows of 1 column pass the first but overflow when multiplied
  // by 4.
  if (__builtin_mul_overflow(rows, cols, &floats) || __builtin_mul_overflow(floats, 4, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace npy_internal

ToolsResult<std::string> NpyReader::extract_field(std::string_view header, std::string_view key) {
  const std::string patterns[] = {
      fmt::format("'{}': ", key),
      fmt::format("'{}' : ", key),
      fmt::format("\"{}\":", key),
  };
  // The order of the patterns decides, not the position in the header: a later match of the first
  // pattern wins over an earlier match of the second.
  for (const std::string& pat : patterns) {
    const size_t at = header.find(pat);
    if (at == std::string_view::npos) continue;
    std::string_view value = header.substr(at + pat.size());
    // Without a terminator the rest of the header is the value. A tuple would be cut at its first
    // comma, so the shape has its own scanner.
    value = value.substr(0, value.find_first_of(",}\n"));
    // Blanks go first, since they would otherwise shield the quotes: " '<f4'" becomes "<f4".
    return std::string(strip(strip(trim(value), '\''), '"'));
  }
  return ToolsError::InvalidNpyHeader(fmt::format("Could not find '{}' in header", key));
}

ToolsResult<std::pair<uint64_t, uint64_t>> NpyReader::extract_shape(std::string_view header) {
  static constexpr const char* kTexts[3] = {"Could not find 'shape'", "Could not find shape tuple",
                                            "Could not find shape tuple end"};
  LIRNDB_ASSIGN_OR_RETURN(const std::vector<uint64_t> dims,
                          npy_internal::scan_shape(header, &ToolsError::InvalidNpyHeader, kTexts));
  if (dims.size() == 1) return std::pair<uint64_t, uint64_t>{dims[0], 1};
  if (dims.size() == 2) return std::pair<uint64_t, uint64_t>{dims[0], dims[1]};
  return ToolsError::InvalidNpyHeader(
      fmt::format("Expected 1D or 2D array, got {} dimensions", dims.size()));
}

// Members are initialised in declaration order, so mapping_ must stay declared before values_,
// which reads its address. The offset and shape must come from check_layout, which ensures the
// product fits and the data lies inside the mapping.
NpyReader::NpyReader(MappedFile m, uint64_t rows, uint64_t cols, uint64_t offset)
    : mapping_(std::move(m)),
      rows_(rows),
      cols_(cols),
      data_offset_(offset),
      values_(mapping_.data() + offset, rows * cols) {}

ToolsResult<NpyReader> NpyReader::from_mmap(MappedFile mapping, std::optional<uint64_t> dimension) {
  // The layout holds numbers only, so nothing in it refers to the mapping that is moved next.
  LIRNDB_ASSIGN_OR_RETURN(const NpyLayout layout, check_layout(mapping.bytes(), dimension));
  return NpyReader(std::move(mapping), layout.rows, layout.cols, layout.data_offset);
}

ToolsResult<NpyLayout> NpyReader::check_layout(std::span<const std::byte> file,
                                               std::optional<uint64_t> dimension) {
  const uint64_t size = file.size();
  const std::byte* p = file.data();
  // Ten bytes cover the magic, the version and a version 1 length. This also turns away an empty
  // file, whose data pointer is null, before p is read.
  if (size <= 9) return ToolsError::InvalidNpyHeader("File too small");
  if (std::memcmp(p, kNpyMagic.data(), kNpyMagic.size()) != 0) {
    return ToolsError::InvalidNpyHeader("Missing magic bytes '\\x93NUMPY'");
  }
  const auto major = static_cast<uint8_t>(p[6]);
  const auto minor = static_cast<uint8_t>(p[7]);
  uint64_t header_len = 0;
  uint64_t header_off = 0;
  if (major == 2 || major == 3) {
    if (size < 12) return ToolsError::InvalidNpyHeader("File too small for v2 header");
    header_len = load_le(p + 8, 4);
    header_off = 12;
  } else if (major == 1) {
    header_len = load_le(p + 8, 2);
    header_off = 10;
  } else {
    return ToolsError::InvalidNpyHeader(fmt::format("Unsupported version: {}.{}", major, minor));
  }
  // header_off + header_len < 2^33: no overflow.
  if (size < header_off + header_len) {
    return ToolsError::InvalidNpyHeader("Header extends past file end");
  }
  // A view into the mapping, not a copy; the layout returned keeps no reference to it.
  const std::string_view header(reinterpret_cast<const char*>(p + header_off), header_len);
  if (auto bad = lirndb_core::validate_utf8(header)) {
    return ToolsError::InvalidNpyHeader(fmt::format("Invalid UTF-8: {}", bad->to_string()));
  }
  LIRNDB_RETURN_IF_ERROR(npy_internal::check_dtype_and_order(header));
  LIRNDB_ASSIGN_OR_RETURN(auto shape, extract_shape(header));
  const auto [rows, cols] = shape;
  if (cols == 0) return ToolsError::InvalidNpyHeader("Dimension cannot be 0");
  const std::optional<uint64_t> needed = npy_internal::data_bytes(rows, cols);
  if (!needed) {
    return ToolsError::InvalidNpyHeader(fmt::format("Shape ({}, {}) is too large", rows, cols));
  }
  const uint64_t data_off = header_off + header_len;
  // Cannot wrap, because the header was found to end within the file. With 1164 bytes and data at
  // 128, 1036 are available; shape (2, 128) needs 1024 and the other 12 are ignored.
  const uint64_t available = size - data_off;
  if (available < *needed) return ToolsError::FileTooSmall(*needed, available);
  if (dimension && *dimension != cols) return ToolsError::DimensionMismatch(*dimension, cols);
  return NpyLayout{rows, cols, data_off};
}

}  // namespace lirndb_tools

// The .npy header parsers on arbitrary bytes: the mapped path's layout
// checks, the key and shape lookups, and the direct path's lossy decoding and
// shape parser. A layout that passes must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "lirndb-core/utf8.h"
#include "lirndb-tools/src/io/direct.h"
#include "lirndb-tools/src/io/npy.h"

using lirndb_tools::NpyReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  auto layout = NpyReader::check_layout(file, std::nullopt);
  if (layout.ok()) {
    const uint64_t bytes = layout->rows * layout->cols * 4;
    if (layout->cols == 0 || layout->data_offset > size || bytes > size - layout->data_offset) {
      std::abort();
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)NpyReader::extract_field(text, "descr");
  (void)NpyReader::extract_shape(text);
  const std::string lossy = lirndb_core::utf8_lossy(text);
  if (!lirndb_core::is_valid_utf8(lossy)) std::abort();
  (void)lirndb_tools::parse_npy_shape(lossy);
  return 0;
}

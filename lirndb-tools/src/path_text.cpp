/*
 * Builds the printable form of a path by cutting its bytes at each invalid UTF-8 sequence, passing
 * the valid run before it through the escaper and writing the bad bytes as hex.
 */
#include "lirndb-tools/src/path_text.h"

#include <fmt/format.h>

#include "lirndb-core/utf8.h"

namespace lirndb_tools {

namespace {

void escape_valid(std::string_view s, std::string* out) {
  for (const char ch : s) {
    // Bytes from 0x80 up belong to multi-byte characters and must be kept. As a signed char they
    // would be negative and pass the test for c < 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\0':
        *out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          *out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out->push_back(ch);
        }
    }
  }
}

}  // namespace

std::string quoted_text(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    const auto bad = lirndb_core::validate_utf8(bytes);
    if (!bad) {
      escape_valid(bytes, &out);
      break;
    }
    escape_valid(bytes.substr(0, bad->valid_up_to), &out);
    // Without an error length all remaining bytes count as bad, which ends the loop.
    const size_t skip = bad->error_len.value_or(bytes.size() - bad->valid_up_to);
    for (size_t i = 0; i < skip; ++i)
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[bad->valid_up_to + i]));
    bytes.remove_prefix(bad->valid_up_to + skip);
  }
  out.push_back('"');
  return out;
}

}  // namespace lirndb_tools

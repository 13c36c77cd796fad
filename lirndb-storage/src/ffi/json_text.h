// JSON texts of the C interface. Every string field that goes into a JSON
// text the library returns or stores goes through json_escape, so the texts
// always parse: '"' and '\\' are escaped, bytes below 0x20 become \b \f \n
// \r \t or \u00XX, and every other byte (UTF-8 included) passes through.
// Text without those bytes comes out unchanged.
#pragma once

#include <string>
#include <string_view>

namespace lirndb_storage::ffi {

void append_json_escaped(std::string& out, std::string_view s);

inline std::string json_escape(std::string_view s) {
  std::string out;
  append_json_escaped(out, s);
  return out;
}

}  // namespace lirndb_storage::ffi

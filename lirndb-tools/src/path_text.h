// The quoted form in which the bulk program prints paths: the path in double
// quotes, with '"' and '\' escaped by a backslash, tab, line feed, carriage
// return and NUL as \t \n \r \0, other control characters as \u{hex}, and
// bytes that are not valid UTF-8 as \xHH. Everything else is kept.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lirndb_tools {

std::string quoted_text(std::string_view bytes);
inline std::string quoted_text(const std::filesystem::path& p) {
  return quoted_text(std::string_view(p.native()));
}

}  // namespace lirndb_tools

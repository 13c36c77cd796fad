// Frame lines of the status boxes: 62 columns of "═" between the corner
// pieces, each line ended by a line break.
#pragma once

#include <string>

namespace lirndb_tools {

inline std::string box_line(const char* left, const char* right) {
  std::string s = left;
  for (int i = 0; i < 62; ++i) s += "═";
  s += right;
  s += '\n';
  return s;
}
inline std::string box_top() {
  return box_line("╔", "╗");
}
inline std::string box_separator() {
  return box_line("╠", "╣");
}
inline std::string box_bottom() {
  return box_line("╚", "╝");
}

}  // namespace lirndb_tools

#include "lirndb-core/env.h"

#include <cstdlib>
#include <string_view>

#include "lirndb-core/utf8.h"

namespace lirndb_core {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  const std::string_view s(v);
  if (s == "1") return true;
  // No character outside ASCII lowercases to one of "true", so an ASCII
  // fold decides the Unicode comparison too.
  static constexpr std::string_view kTrue = "true";
  if (s.size() != kTrue.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace lirndb_core

// Test names for sweeps over a table of calls: a call's name ("lirndb_x
// (a case)") as a gtest parameter name ("lirndb_x_a_case").
#pragma once

#include <cctype>
#include <string>

namespace lirndb_test::oom {

inline std::string test_name_of(const std::string& call) {
  std::string id;
  for (char ch : call) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      id += ch;
    } else if (!id.empty() && id.back() != '_') {
      id += '_';
    }
  }
  while (!id.empty() && id.back() == '_') id.pop_back();
  return id;
}

}  // namespace lirndb_test::oom

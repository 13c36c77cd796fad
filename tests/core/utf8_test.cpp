#include "lirndb-core/utf8.h"

#include <gtest/gtest.h>

namespace lirndb_core {
namespace {

TEST(Utf8, ValidityAndMaximalSubpartReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x99\x82", true, "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x99\x82"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xC0\x80", false, R + R},                      // overlong NUL
      {"\xE0\x80\x80", false, R + R + R},              // overlong
      {"\xED\xA0\x80", false, R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},      // above U+10FFFF
      {"\xF5", false, R},
      {"a\xE6\x97", false, "a" + R},  // truncated: one replacement
      {"\xE6\x97z", false, R + "z"},  // broken: one replacement
      {"\xF0\x9F\x99", false, R},     // truncated 4-byte
      {"\x80\xBF", false, R + R},     // lone continuations
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

}  // namespace
}  // namespace lirndb_core

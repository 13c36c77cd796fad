/*
 * Checks the UTF-8 helpers against tables of well-formed and malformed byte strings: validity,
 * lossy replacement, the position and length of the first error, and cuts at character boundaries.
 * Several malformed sequences appear in both of the first two tests, which ties the number of
 * replacements to the reported error length.
 */
#include "lirndb-core/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lirndb_core {
namespace {

TEST(Utf8, ValidityAndMaximalSubpartReplacement) {
  // U+FFFD in UTF-8. E6 97 before "z" is a proper start of a three-byte character and becomes one
  // R, while ED A0 80 becomes three, because A0 may not follow ED and each byte then fails alone.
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

TEST(Utf8, FirstErrorPositionAndLength) {
  struct Case {
    std::string in;
    std::optional<size_t> valid_up_to;  // absent: valid
    std::optional<size_t> error_len;    // absent: input ends inside a sequence
    const char* text;
  };
  const Case cases[] = {
      {"abc\xC3\xA9", std::nullopt, std::nullopt, ""},
      {"ab\xFF", 2, 1, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xE6\x97z", 0, 2, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x99z", 0, 3, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"a\xF0\x9F\x99", 1, std::nullopt, "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto e = validate_utf8(c.in);
    ASSERT_EQ(e.has_value(), c.valid_up_to.has_value());
    EXPECT_EQ(is_valid_utf8(c.in), !e.has_value());
    if (!e) continue;
    EXPECT_EQ(e->valid_up_to, *c.valid_up_to);
    // Compares the optionals themselves, so a cut-off tail must report no length at all:
    // "a\xF0\x9F\x99" gives index 1 and nullopt, not 3.
    EXPECT_EQ(e->error_len, c.error_len);
    EXPECT_EQ(e->to_string(), c.text);
  }
}

TEST(Utf8, CharacterBoundaries) {
  const std::string s = "a\xC3\xA9\xE6\x97\xA5";  // a, U+00E9, U+65E5
  EXPECT_EQ(utf8_length(s), 3u);
  EXPECT_EQ(utf8_prefix_length(s, 100), s.size());
  EXPECT_EQ(utf8_prefix_length(s, 2), 1u);  // never inside U+00E9
  EXPECT_EQ(utf8_prefix_length(s, 3), 3u);
  // The last character fills bytes 3 to 5, so a limit of 5 would split it and the cut falls back
  // to 3.
  EXPECT_EQ(utf8_prefix_length(s, 5), 3u);
  EXPECT_EQ(utf8_prefix_length(s, 0), 0u);
}

}  // namespace
}  // namespace lirndb_core

// Floats and unsigned fields of the record texts, both ways.
#include "lirndb-storage/src/ffi/number_text.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace lirndb_storage::ffi {
namespace {

std::string text_of(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

// Comparing floats by value would take -0 for 0, so the tests compare the bit patterns. The memcpy
// reads them without breaking the aliasing rules.
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

TEST(FloatText, WritesShortestDigitsPositionallyAndReadsThemBack) {
  const float inf = std::numeric_limits<float>::infinity();
  // The text has the fewest digits that read back to the same float, padded with zeros.
  // 123456789.0f is stored as 123456792, and 12345679 is enough to identify it, so "123456790" is
  // written.
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {1.0f, "1"},
      {-3.0f, "-3"},
      {1e20f, "100000000000000000000"},
      {0.1f, "0.1"},
      {1e-7f, "0.0000001"},
      {-0.0f, "-0"},
      {0.5f, "0.5"},
      {123456789.0f, "123456790"},
      {1.5e-45f, "0.000000000000000000000000000000000000000000001"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {-12.375f, "-12.375"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.v), c.text);
    const auto back = read_f32(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(bits(*back), bits(c.v)) << c.text;
  }
  // NaN is kept out of the table because only its being NaN is expected to survive, not its bits.
  EXPECT_EQ(text_of(std::nanf("")), "NaN");
  ASSERT_TRUE(read_f32("NaN"));
  EXPECT_TRUE(std::isnan(*read_f32("NaN")));
}

// The sweep visits 28688 positive finite floats, from the smallest subnormal to just below
// infinity at 0x7f800000. The step is odd, so the low mantissa bits change too.
TEST(FloatText, EveryFloatOfASweepSurvivesTheRoundTrip) {
  // Exponents across the whole range, mantissas with many digits.
  for (uint32_t b = 0x00000001; b < 0x7f800000; b += 0x00012345) {
    float v;
    std::memcpy(&v, &b, 4);
    const std::string s = text_of(v);
    // An exponent would break the positional form, however large or small the value.
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    const auto back = read_f32(s);
    ASSERT_TRUE(back) << s;
    ASSERT_EQ(bits(*back), b) << s;
  }
}

TEST(FloatText, ReadsHandTypedPiecesAndRefusesTheRest) {
  const float inf = std::numeric_limits<float>::infinity();
  // Space around a number and one leading sign are accepted. Values out of range are not refused:
  // too large gives infinity and too small gives zero.
  const struct {
    const char* piece;
    std::optional<float> want;
  } cases[] = {
      {" 2.5 ", 2.5f},        {"+2.5", 2.5f},
      {"\t-1e3\n", -1000.0f}, {".5", 0.5f},
      {"5.", 5.0f},           {"1E-2", 0.01f},
      {"INF", inf},           {"-Infinity", -inf},
      {"1e50", inf},          {"-1e400", -inf},
      {"1e-50", 0.0f},        {"0.0000000000000000000000000000000000000000000000000001", 0.0f},
      {"", std::nullopt},     {" ", std::nullopt},
      {"+", std::nullopt},    {"+-1", std::nullopt},
      {"++1", std::nullopt},  {"1x", std::nullopt},
      {"1 2", std::nullopt},  {"nan(1)", std::nullopt},
      {"0x10", std::nullopt}, {"- 1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_f32(c.piece);
    // This has to be an ASSERT: past it, a value in `got` means there is one in `want`, which is
    // read below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.piece << '"';
    if (got) {
      EXPECT_EQ(bits(*got), bits(*c.want)) << c.piece;
    }
  }
  // A negative value too small to hold keeps its sign.
  EXPECT_EQ(bits(*read_f32("-1e-50")), bits(-0.0f));
  EXPECT_TRUE(std::isnan(*read_f32("nan")));
  EXPECT_TRUE(std::isnan(*read_f32("-NAN")));
}

TEST(DecimalField, OptionalPlusThenDigitsOnly) {
  // Stricter than the float reader: spaces are refused, and one past UINT64_MAX is refused instead
  // of wrapping to 0.
  const struct {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
      {"1.0", std::nullopt},
  };
  // The optionals are compared whole, so a refused text cannot pass for a 0.
  for (const auto& c : cases) EXPECT_EQ(read_u64(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace lirndb_storage::ffi

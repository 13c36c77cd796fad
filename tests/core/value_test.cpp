/*
 * Pins what callers can observe of LirnValue: the exact debug text of its variants, the
 * independence of copies, and the numbers behind the variant types. The texts are compared byte
 * for byte, so a change in number formatting, escaping or spacing fails here.
 */
#include "lirndb-core/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lirndb_core {
namespace {

using V = LirnValue;

TEST(LirnValue, DebugForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    LirnValue v;
    const char* text;
  };
  // Whole floats keep a decimal point (1 prints as 1.0) and the sign of negative zero shows.
  // 0.0078125 is still written out, while 1e-7 and 1.5e300 take an exponent.
  const Case cases[] = {
      {V::Null(), "Null"},
      {V::Bool(true), "Bool(true)"},
      {V::Bool(false), "Bool(false)"},
      {V::Int(-42), "Int(-42)"},
      {V::Int(std::numeric_limits<int64_t>::min()), "Int(-9223372036854775808)"},
      {V::UInt(18446744073709551615ull), "UInt(18446744073709551615)"},
      {V::Float(1), "Float(1.0)"},
      {V::Float(-0.0), "Float(-0.0)"},
      {V::Float(0.1), "Float(0.1)"},
      {V::Float(2.5), "Float(2.5)"},
      {V::Float(0.0078125), "Float(0.0078125)"},
      {V::Float(1e-7), "Float(1e-7)"},
      {V::Float(1.5e300), "Float(1.5e300)"},
      {V::Float(std::nan("")), "Float(NaN)"},
      {V::Float(inf), "Float(inf)"},
      {V::Float(-inf), "Float(-inf)"},
      {V::Text("plain"), "Text(\"plain\")"},
      {V::Text("q\"b\\s\n\t\r"), "Text(\"q\\\"b\\\\s\\n\\t\\r\")"},
      {V::Text(std::string("\0\x01", 2)), "Text(\"\\0\\u{1}\")"},
      {V::Text("héllo, wörld"), "Text(\"héllo, wörld\")"},
      {V::Binary({}), "Binary([])"},
      {V::Binary({0, 7, 255}), "Binary([0, 7, 255])"},
      {V::Array({}), "Array([])"},
      {V::Object({}), "Object({})"},
      {V::Ref("users", 7), "Ref { table: \"users\", id: 7 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug_string(), c.text);
}

TEST(LirnValue, NestedDebugFormsAndOrder) {
  // "z" is given before "a" but printed after it: objects print in key order, not in the order of
  // insertion. The quote in the table name is escaped as in Text.
  LirnValue v = V::Array({V::Int(1),
                          V::Object({{"z", V::Null()}, {"a", V::Array({V::Text("x"), V::UInt(2)})}}),
                          V::Ref("t\"q", 0)});
  EXPECT_EQ(v.debug_string(),
            "Array([Int(1), Object({\"a\": Array([Text(\"x\"), UInt(2)]), \"z\": Null}), "
            "Ref { table: \"t\\\"q\", id: 0 }])");
}

TEST(LirnValue, CopiesAreDeep) {
  LirnObject inner{{"k", V::Text("v")}};
  LirnValue a = V::Array({V::Object(inner)});
  LirnValue b = a;
  EXPECT_EQ(a, b);
  b = V::Array({V::Object({{"k", V::Text("changed")}})});
  EXPECT_EQ(a.as_array()[0].as_object().at("k").as_text(), "v");
  EXPECT_NE(a, b);
}

TEST(LirnValue, VariantOrder) {
  EXPECT_EQ(V::Null().type(), V::Type::Null);
  // Adding or moving a variant ahead of Ref or Binary shifts these numbers and fails the test.
  EXPECT_EQ(static_cast<int>(V::Ref("t", 1).type()), 9);
  EXPECT_EQ(static_cast<int>(V::Binary({}).type()), 6);
}

}  // namespace
}  // namespace lirndb_core

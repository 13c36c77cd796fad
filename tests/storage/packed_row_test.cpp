/*
 * Checks how packed rows and tagged cells turn raw bytes into values. The row tests build a buffer
 * by hand, wrap it through PackedRow::from_bytes, then read single columns with get_column or a
 * whole row with unpack and a packed schema. The header is checked once, when the row is made,
 * while a bad offset, length or encoding shows up only on reading a column, as Null. Tagged cells
 * need no schema, because their first byte selects the type.
 */
#include "lirndb-storage/src/packed_row.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "storage/support/row_bytes.h"

namespace lirndb_storage {
namespace {

using lirndb_core::LirnValue;
using lirndb_test::Bytes;
using namespace lirndb_test;  // NOLINT: byte builders
using V = LirnValue;

// Column type codes as get_column takes them. They are not the tags of a tagged cell: there 0 is
// null, 5 is bool and 6 is binary.
constexpr uint8_t kBool = 0, kI64 = 1, kU64 = 2, kF64 = 3, kText = 4, kBin = 5, kNull = 6;

// Uses EXPECT because ASSERT cannot return from a function with a result, so after a failure
// value() is still called on the error.
PackedRow row_of(Bytes data, size_t n) {
  auto r = PackedRow::from_bytes(std::move(data), n);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

TEST(PackedRow, ReadsEveryTypeAndTheNullBit) {
  const Bytes bin = {0, 255, 7};
  // Nine columns push the null bitmap into a second byte. The binary value passes its length 3
  // explicitly, since its first byte is NUL and would end a C string.
  PackedRow row =
      row_of(pack_row({enc_bool(true), enc_i64(-5), enc_u64(~0ull), enc_f64(2.5), enc_len("héllo"),
                       enc_len({"\0\xff\x07", 3}), std::nullopt, Bytes{}, enc_bool(false)}),
             9);
  EXPECT_EQ(row.bitmap_len(), 2u);
  EXPECT_EQ(row.get_column(0, kBool), V::Bool(true));
  EXPECT_EQ(row.get_column(1, kI64), V::Int(-5));
  EXPECT_EQ(row.get_column(2, kU64), V::UInt(~0ull));
  EXPECT_EQ(row.get_column(3, kF64), V::Float(2.5));
  EXPECT_EQ(row.get_column(4, kText), V::Text("héllo"));
  EXPECT_EQ(row.get_column(5, kBin), V::Binary(bin));
  EXPECT_EQ(row.get_column(6, kI64), V::Null());        // null bit wins over the type
  EXPECT_EQ(row.get_column(8, kBool), V::Bool(false));  // second bitmap byte
  EXPECT_EQ(row.get_column(8, kNull), V::Null());
  EXPECT_EQ(row.get_column(8, 200), V::Null());  // unknown type code
  // An index past the last column gives nullopt, which callers can tell apart from a stored or
  // unreadable value's Null.
  EXPECT_EQ(row.get_column(9, kBool), std::nullopt);
  // The largest index catches a bounds check that adds one to it and wraps to 0.
  EXPECT_EQ(row.get_column(~size_t{0}, kBool), std::nullopt);
}

TEST(PackedRow, BoundsYieldNullNeverAnOutOfRangeRead) {
  struct Case {
    const char* what;
    Bytes data;  // a one-column row
    uint8_t type;
    LirnValue want;
  };
  // One column: 1 bitmap byte, 4 offset bytes, then values.
  auto one = [](uint32_t offset, Bytes values) {
    // The bitmap byte is 0, so a Null result here comes from a failed check and not from the null
    // bit.
    Bytes b = {0};
    Bytes off = le(offset, 4);
    b.insert(b.end(), off.begin(), off.end());
    b.insert(b.end(), values.begin(), values.end());
    return b;
  };
  // Offsets count from the end of the header: offset 2 into 10 value bytes leaves exactly the 8 an
  // integer needs. The maximum values guard against 32-bit wraparound, where 4 prefix bytes plus
  // 0xFFFFFFFF would come to 3 and seem to fit.
  const Case cases[] = {
      {"offset at end", one(0, {}), kBool, V::Null()},
      {"offset far past end", one(0xFFFFFFFF, {1, 2}), kBool, V::Null()},
      {"int of 7 bytes", one(0, Bytes(7, 1)), kI64, V::Null()},
      {"int at offset, exact 8", one(2, Bytes(10, 1)), kI64, V::Int(0x0101010101010101)},
      {"text exact fit", one(0, enc_len("abc")), kText, V::Text("abc")},
      {"text length u32 max", one(0, le(0xFFFFFFFF, 4)), kText, V::Null()},
      {"binary length u32 max", one(0, le(0xFFFFFFFF, 4)), kBin, V::Null()},
      {"text length of 3 bytes", one(0, {1, 0, 0}), kText, V::Null()},
      {"text invalid utf8", one(0, enc_len("a\xC3")), kText, V::Null()},
      {"text surrogate", one(0, enc_len("\xED\xA0\x80")), kText, V::Null()},
      {"binary empty", one(0, le(0, 4)), kBin, V::Binary({})},
  };
  for (const auto& c : cases) {
    PackedRow row = row_of(c.data, 1);
    EXPECT_EQ(row.get_column(0, c.type), c.want) << c.what;
  }
  // The prefix still says 3 bytes but only 2 remain, so the text is Null and not shortened to
  // "ab".
  Bytes cut = one(0, enc_len("abc"));
  cut.pop_back();
  EXPECT_EQ(row_of(cut, 1).get_column(0, kText), V::Null());
}

TEST(PackedRow, RefusesDataShorterThanItsHeader) {
  // 3 columns need 1 + 12 bytes.
  auto short_row = PackedRow::from_bytes(Bytes(12, 0), 3);
  ASSERT_FALSE(short_row.ok());
  EXPECT_EQ(short_row.error().to_string(), "Internal error: PackedRow data too short: 12 < 13");
  EXPECT_TRUE(PackedRow::from_bytes(Bytes(13, 0), 3).ok());
  // Zero columns need neither bitmap nor offsets, so an empty buffer is a complete row.
  EXPECT_TRUE(PackedRow::from_bytes(Bytes{}, 0).ok());
  // The count is a u16: more columns cannot be described, not truncated.
  EXPECT_FALSE(PackedRow::from_bytes(Bytes(400000, 0), 70000).ok());
}

TEST(PackedRow, UnpackSkipsAbsentAndNonNullableNulls) {
  lscs::TableSchema schema{"t",
                           {{"a", false, kI64},
                            {"b", true, kText},
                            {"c", false, kText},   // null, not nullable: missing
                            {"d", true, kText}}};  // null and nullable: Null
  PackedRow row = row_of(pack_row({enc_i64(1), enc_len("x"), std::nullopt, std::nullopt}), 4);
  lirndb_core::Row got = row.unpack(schema);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at("a"), V::Int(1));
  EXPECT_EQ(got.at("b"), V::Text("x"));
  EXPECT_EQ(got.at("d"), V::Null());
  EXPECT_FALSE(got.contains("c"));

  // A schema longer than the row's column count: the extra columns are absent.
  schema.columns.push_back({"e", true, kBool});
  // Being nullable does not help "e": the row has no fifth column, so it is left out and not set
  // to Null.
  EXPECT_FALSE(row.unpack(schema).contains("e"));
}

TEST(PackedSchema, MapsEveryColumnTypeAndCopiesDeeply) {
  using lirndb_core::ColumnType;
  lirndb_core::TableSchema s{"users",
                             {{"i", ColumnType::Int64, false},
                              {"u", ColumnType::UInt64, true},
                              {"f", ColumnType::Float64, false},
                              {"t", ColumnType::Text, true},
                              {"b", ColumnType::Binary, false},
                              {"o", ColumnType::Bool, true}}};
  lscs::TableSchema p = to_packed_schema(s);
  // The packed schema puts the nullable flag before the type code, the reverse of the source
  // schema's order.
  const lscs::TableSchema want{"users",
                               {{"i", false, 1},
                                {"u", true, 2},
                                {"f", false, 3},
                                {"t", true, 4},
                                {"b", false, 5},
                                {"o", true, 0}}};
  EXPECT_EQ(p, want);
  // Renaming the source column after the conversion shows that the packed schema owns its names.
  s.columns[0].name = "changed";
  EXPECT_EQ(p.columns[0].name, "i");
  EXPECT_EQ(lirndb_core::column_type_name(ColumnType::UInt64), "UInt64");
  EXPECT_EQ(lirndb_core::column_type_name(ColumnType::Bool), "Bool");
}

TEST(TaggedCell, DecodesEveryTagAndFallsBackToText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Bytes value;
    LirnValue want;
  };
  // A fallback to text keeps the tag byte: tag 1 with only 4 payload bytes becomes all 5 bytes as
  // text. In lossy text a cut-off sequence such as E2 82 yields one replacement character, not one
  // per byte. Some literals are split because a hex escape would otherwise swallow a following
  // letter such as "a" or "b".
  const Case cases[] = {
      {"empty", {}, V::Null()},
      {"null with payload", {0, 1, 2}, V::Null()},
      {"int", tagged(1, enc_i64(42)), V::Int(42)},
      {"int extra bytes ignored",
       tagged(1, Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9, 9}), V::Int(-2)},
      {"uint", tagged(2, enc_u64(~0ull)), V::UInt(~0ull)},
      {"float", tagged(3, enc_f64(-0.25)), V::Float(-0.25)},
      {"text", tagged_text("Ann"), V::Text("Ann")},
      {"text lossy",
       tagged_text("a\xFF"
                   "b\xE2\x82"),
       V::Text("a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD")},
      {"empty text", {4}, V::Text("")},
      {"bool", {5, 2}, V::Bool(true)},
      {"bool false", {5, 0}, V::Bool(false)},
      {"binary", {6, 0, 9}, V::Binary({0, 9})},
      {"empty binary", {6}, V::Binary({})},
      {"short int is text",
       {1, 'a', 'b', 'c', 'd'},
       V::Text("\x01"
               "abcd")},
      {"short bool is text", {5}, V::Text("\x05")},
      {"unknown tag is text", {9, 'h', 'i'}, V::Text("\x09hi")},
      {"unknown tag lossy", {0xC0, 'x'}, V::Text("\xEF\xBF\xBDx")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_tagged_cell(c.value), c.want) << c.what;
  }
  // NaN never equals itself, so it cannot be a row of the table above, which compares with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(decode_tagged_cell(tagged(3, enc_f64(nan))).as_float()));
}

}  // namespace
}  // namespace lirndb_storage

/*
 * Compares query results, rendered by to_toon(), with their exact expected text, first cell by
 * cell and then for whole results. one_cell() wraps a value in a result of one row and one column,
 * so the cell table only spells out what follows the fixed prefix. A separate table checks
 * base64_encode() directly. The tests share no state and can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lirndb-storage/src/base64.h"
#include "lirndb-storage/src/query.h"
#include "storage/support/row_bytes.h"

namespace lirndb_storage {
namespace {

using lirndb_core::LirnValue;
using lirndb_core::Row;
using V = LirnValue;

// Stands both for a null value and for a column that a row lacks. Empty text renders as an empty
// cell instead, so the two stay distinguishable.
const std::string kNullSign = "\xE2\x88\x85";

// One column "v", one row holding `v`.
std::string one_cell(LirnValue v) {
  QueryResult r{{"v"}, {Row{{"v", std::move(v)}}}};
  return r.to_toon();
}

TEST(Toon, CellGoldenTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    LirnValue v;
    std::string cell;
  };
  // Floats are printed with six decimals. 0.0078125 lies halfway between 0.007812 and 0.007813 and
  // goes to the even 2, while 0.0234375 goes up from the odd 7 to 0.023438. The largest double has
  // 309 digits before the point, so a small fixed buffer would not hold every cell.
  const Case cases[] = {
      {V::Null(), kNullSign},
      {V::Bool(true), "T"},
      {V::Bool(false), "F"},
      {V::Int(-42), "-42"},
      {V::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {V::UInt(18446744073709551615ull), "18446744073709551615"},
      {V::Float(0.5), "0.500000"},
      // Exact binary ties round to even.
      {V::Float(0.0078125), "0.007812"},
      {V::Float(0.0234375), "0.023438"},
      {V::Float(-0.0078125), "-0.007812"},
      {V::Float(0.0), "0.000000"},
      {V::Float(-0.0), "-0.000000"},
      {V::Float(std::nan("")), "NaN"},
      {V::Float(-std::nan("")), "NaN"},
      {V::Float(inf), "inf"},
      {V::Float(-inf), "-inf"},
      {V::Float(1e-7), "0.000000"},
      {V::Float(-1e-7), "-0.000000"},
      {V::Float(0.1), "0.100000"},
      {V::Float(1e21), "1000000000000000000000.000000"},
      {V::Float(std::numeric_limits<double>::max()),
       "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058"
       "95586327668781715404589535143824642343213268894641827684675467035375169860499105765512"
       "82076245490090389328944075868508455133942304583236903222948165808559332123348274797826"
       "204144723168738177180919299881250404026184124858368.000000"},
      {V::Text("plain"), "plain"},
      {V::Text(""), ""},
      {V::Text("a,b"), "\"a,b\""},
      {V::Text("a;b"), "\"a;b\""},
      {V::Text("say \"hi\", bob"), "\"say \\\"hi\\\", bob\""},
      // Without ',' or ';' nothing is escaped.
      {V::Text("q\"uote\\ and\nbreak"), "q\"uote\\ and\nbreak"},
      {V::Text("\"\""), "\"\""},
      {V::Binary({1, 2, 3}), "b64:AQID"},
      {V::Binary({0}), "b64:AA=="},
      {V::Binary({0xFB, 0xFF}), "b64:+/8="},
      {V::Binary({}), "b64:"},
      {V::Array({V::Int(1), V::Null()}), "Array([Int(1), Null])"},
      {V::Ref("users", 7), "Ref { table: \"users\", id: 7 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_cell(c.v), "result[1]{v}:" + c.cell) << c.v.debug_string();
  }
}

TEST(Toon, ResultLayout) {
  struct Case {
    const char* what;
    QueryResult r;
    std::string want;
  };
  // The bracket holds the number of rows, the braces the column names. No rows gives "[]" even
  // when columns exist, but two rows without columns still count and leave the one ";" between two
  // empty rows. Fields are looked up by column name, so "x" is not printed when no column asks for
  // it.
  const Case cases[] = {
      {"empty result", {{"a", "b"}, {}}, "[]"},
      {"empty result, no columns", {{}, {}}, "[]"},
      {"rows joined by ;",
       {{"v"}, {Row{{"v", V::Bool(true)}}, Row{{"v", V::Float(0.5)}}}},
       "result[2]{v}:T;0.500000"},
      {"quoted note",
       {{"id", "note"}, {Row{{"id", V::Int(7)}, {"note", V::Text("a, \"b\" c")}}}},
       "result[1]{id,note}:7,\"a, \\\"b\\\" c\""},
      {"missing column is the null sign",
       {{"b", "zz"}, {Row{{"b", V::Int(1)}}, Row{{"b", V::Null()}}}},
       "result[2]{b,zz}:1," + kNullSign + ";" + kNullSign + "," + kNullSign},
      {"rows without columns", {{}, {Row{}, Row{{"x", V::Int(1)}}}}, "result[2]{}:;"},
      {"column names never quoted",
       {{"a,b", "c;d"}, {Row{}}},
       "result[1]{a,b,c;d}:" + kNullSign + "," + kNullSign},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.to_toon(), c.want) << c.what;
}

TEST(Base64, Rfc4648Vectors) {
  // Inputs of one to six bytes cover each padding twice: one byte over a multiple of three ends in
  // "==", two bytes over in "=", none over without padding.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) {
    std::vector<uint8_t> b(in.begin(), in.end());
    EXPECT_EQ(base64_encode(b), out) << in;
  }
}

}  // namespace
}  // namespace lirndb_storage

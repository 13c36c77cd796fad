/*
 * Checks execute_table_query against an in-memory source, without opening a database. A query asks
 * the source for a schema and for the pairs under a path, then turns them into rows: with a schema
 * each value is one packed row under table/row, without one each value is a single cell under
 * table/row/column. FakeSource answers from maps the tests fill and records counts and prefixes,
 * so a test can check both the rows and what the query asked for. The SchemaQuery tests share one
 * prepared table, and some of them replace or extend its contents before running.
 */
#include "lirndb-storage/src/query.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/support/row_bytes.h"

namespace lirndb_storage {
namespace {

using lirndb_core::ColumnType;
using lirndb_core::LirnDBError;
using lirndb_core::LirnValue;
using lirndb_core::Row;
using namespace lirndb_test;  // NOLINT: byte builders
using V = LirnValue;

// An in-memory database view. The scan returns pairs in reverse key order,
// so any reliance on scan order shows.
class FakeSource : public TableRowSource {
 public:
  std::map<std::string, Bytes> kv;
  std::map<std::string, lirndb_core::TableSchema> tables;
  std::map<std::string, lscs::TableSchema> packed;
  uint64_t queries = 0;
  std::vector<std::string> prefixes;

  void count_query() override { ++queries; }
  // Having no schema is an ordinary answer, not an error: when neither lookup finds one, the query
  // reads the table as cells.
  std::optional<lirndb_core::TableSchema> table_schema(const std::string& t) override {
    auto it = tables.find(t);
    if (it == tables.end()) return std::nullopt;
    return it->second;
  }
  std::optional<lscs::TableSchema> packed_schema(const std::string& t) override {
    auto it = packed.find(t);
    if (it == packed.end()) return std::nullopt;
    return it->second;
  }
  lirndb_core::Result<PathScan> scan_path(std::string_view prefix) override {
    // The count and the prefix are recorded before the length check, so a scan that fails leaves
    // its trace too.
    ++queries;
    prefixes.emplace_back(prefix);
    if (prefix.size() < 2) {
      return LirnDBError::InvalidArgument(
          fmt::format("Prefix too short: {} bytes (minimum {} required). Use scan_unchecked() for "
                      "unrestricted scans.",
                      prefix.size(), 2));
    }
    PathScan out;
    for (auto it = kv.rbegin(); it != kv.rend(); ++it) {
      // This compares bytes, not path pieces: the prefix "users" also yields "users2/3/name" and
      // "usersX", which the query itself has to drop.
      if (!it->first.starts_with(prefix)) continue;
      out.emplace_back(it->first, std::string(it->second.begin(), it->second.end()));
    }
    return out;
  }
};

QueryResult run(FakeSource& src, TableQuery q) {
  auto r = execute_table_query(std::move(q), src);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  // A failed query is reported above and yields an empty result, so the calling test goes on
  // without touching a value that is not there.
  return r.ok() ? std::move(r).value() : QueryResult{};
}

// Leaves offset, limit and column list unset; tests that need one set the field on the returned
// query.
TableQuery table(std::string name) {
  return TableQuery{{}, {}, std::move(name), {}};
}

TEST(TableQuery, CellRowsGroupByRowInKeyOrder) {
  FakeSource src;
  src.kv = {
      {"users/1/name", tagged_text("Ann")},
      {"users/1/age", tagged(1, enc_i64(42))},
      {"users/1", tagged_text("ignored: two pieces")},
      {"users/2/name", tagged_text("Bob")},
      {"users/2/a/b", tagged(5, {1})},  // column names keep their slashes
      {"users/10/name", tagged_text("Cid")},
      {"users2/3/name", tagged_text("other table")},
      {"usersX", tagged_text("other key")},
  };
  QueryResult r = run(src, table("users"));
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0], (Row{{"name", V::Text("Ann")}, {"age", V::Int(42)}}));
  EXPECT_EQ(r.rows[1], (Row{{"name", V::Text("Cid")}}));  // "users/10" < "users/2"
  EXPECT_EQ(r.rows[2], (Row{{"name", V::Text("Bob")}, {"a/b", V::Bool(true)}}));
  // Without a schema the columns are the names found in any row, sorted: "a/b" comes from row 2
  // only and "age" from row 1 only.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a/b", "age", "name"}));
  EXPECT_EQ(src.queries, 2u);  // the query and its path scan
  EXPECT_EQ(src.prefixes, std::vector<std::string>{"users"});

  EXPECT_EQ(run(src, table("users/")).rows.size(), 3u);

  // One row by path: "users/1" never picks up "users/10".
  r = run(src, table("users/1"));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].at("name"), V::Text("Ann"));

  // A requested column list filters cells and fixes the output columns.
  TableQuery q = table("users");
  q.columns = std::vector<std::string>{"name", "zz"};
  r = run(src, q);
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0], (Row{{"name", V::Text("Ann")}}));
  // No row has "zz", so the row maps lack it, yet its column is still printed, with the null sign
  // in each row.
  EXPECT_EQ(r.to_toon(), "result[3]{name,zz}:Ann,\xE2\x88\x85;Cid,\xE2\x88\x85;Bob,\xE2\x88\x85");
}

// Prepares table "t" with twelve readable rows, where row i holds a = i, b = "r" followed by i,
// and c true for even i, among keys that a query must leave out.
class SchemaQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    src.tables["t"] = {"t",
                       {{"a", ColumnType::Int64, false},
                        {"b", ColumnType::Text, true},
                        {"c", ColumnType::Bool, false}}};
    for (int i = 0; i < 12; ++i) {
      // Two digits make key order match number order; unpadded, "t/10" would sort before "t/2" and
      // the expected sequences would not hold.
      src.kv[fmt::format("t/{:02}", i)] =
          pack_row({enc_i64(i), enc_len(fmt::format("r{}", i)), enc_bool(i % 2 == 0)});
    }
    src.kv["t/short"] = Bytes(12, 0);        // 3 columns need 13 bytes: skipped
    src.kv["t/05/x"] = tagged_text("cell");  // three pieces: skipped
    src.kv["t"] = pack_row({enc_i64(99), std::nullopt, enc_bool(true)});  // one piece
    src.kv["t2/00"] = pack_row({enc_i64(-1), std::nullopt, enc_bool(true)});
  }
  FakeSource src;
};

TEST_F(SchemaQuery, DecodesRowsInKeyOrderAndSkipsUnreadableOnes) {
  QueryResult r = run(src, table("t"));
  ASSERT_EQ(r.rows.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(r.rows[i].at("a"), V::Int(i)) << i;
  }
  EXPECT_EQ(r.rows[3], (Row{{"a", V::Int(3)}, {"b", V::Text("r3")}, {"c", V::Bool(false)}}));
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b", "c"}));
  // With a schema the scan prefix is the name plus a slash. That brings a one-character name up to
  // the two-byte minimum and keeps "t" and "t2/00" out of the scan.
  EXPECT_EQ(src.prefixes, std::vector<std::string>{"t/"});  // 1-char table, with schema
}

TEST_F(SchemaQuery, OffsetAndLimitPageDeterministically) {
  struct Case {
    std::optional<uint64_t> offset, limit;
    std::vector<int64_t> want;
  };
  // Offset applies first, then limit: 2 and 3 give rows 2, 3 and 4. Only readable rows count:
  // "t/05/x" sorts between rows 5 and 6, yet offset 10 still starts at row 10.
  const Case cases[] = {
      {2, 3, {2, 3, 4}},
      {std::nullopt, 2, {0, 1}},
      {10, std::nullopt, {10, 11}},
      {5, 0, {}},
      {50, std::nullopt, {}},
      {11, 5, {11}},
      {0, ~0ull, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const auto& c : cases) {
    TableQuery q = table("t");
    q.offset = c.offset;
    q.limit = c.limit;
    QueryResult r = run(src, q);
    std::vector<int64_t> got;
    for (const auto& row : r.rows) got.push_back(row.at("a").as_int());
    EXPECT_EQ(got, c.want) << c.offset.value_or(-1) << "/" << c.limit.value_or(-1);
  }
}

TEST_F(SchemaQuery, ColumnsReadUnderRequestedNames) {
  // Null is kept for a requested column whatever its nullability says.
  src.kv.clear();
  src.kv["t/1"] = pack_row({enc_i64(5), std::nullopt, std::nullopt});
  TableQuery q = table("t");
  q.columns = std::vector<std::string>{"c", "zz", "a"};
  QueryResult r = run(src, q);
  ASSERT_EQ(r.rows.size(), 1u);
  // The unknown "zz" gets no entry while the null c keeps one; in the printed form below both show
  // the null sign, in the order requested.
  EXPECT_EQ(r.rows[0], (Row{{"c", V::Null()}, {"a", V::Int(5)}}));
  EXPECT_EQ(r.to_toon(), "result[1]{c,zz,a}:\xE2\x88\x85,\xE2\x88\x85,5");

  // Without a column list a non-nullable null is missing; b (nullable) is Null.
  r = run(src, table("t"));
  EXPECT_EQ(r.rows[0], (Row{{"a", V::Int(5)}, {"b", V::Null()}}));

  // Rows whose requested columns are all unknown are dropped.
  q.columns = std::vector<std::string>{"nope"};
  EXPECT_TRUE(run(src, q).rows.empty());
}

TEST_F(SchemaQuery, PackedSchemaTakesPrecedenceAndRowPathsMatchExactly) {
  // The registered packed schema reads column a as UInt64.
  src.packed["t"] = {"t", {{"a", false, 2}, {"b", true, 4}, {"c", false, 0}}};
  QueryResult r = run(src, table("t"));
  ASSERT_FALSE(r.rows.empty());
  // The other schema is still registered with a as Int64, so an unsigned 1 shows which of the two
  // was used.
  EXPECT_EQ(r.rows[1].at("a"), V::UInt(1));
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_EQ(run(src, table("t/")).rows.size(), 12u);

  // "t/01" names one row and never matches "t/010".
  src.kv["t/010"] = pack_row({enc_i64(1000), std::nullopt, std::nullopt});
  r = run(src, table("t/01"));
  // As a byte prefix "t/01" would also take in "t/010", whose a is 1000; a single row with a = 1
  // shows that the whole key is compared.
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].at("a"), V::UInt(1));
}

TEST(TableQuery, ShortPrefixFailsAndEmptyResultRenders) {
  FakeSource src;
  // Neither name has a schema, so no slash is added and the prefixes are 0 and 1 bytes long, both
  // under the minimum.
  for (const char* t : {"", "u"}) {
    auto r = execute_table_query(table(t), src);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().kind(), LirnDBError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(),
              fmt::format("Prefix too short: {} bytes (minimum 2 required). Use scan_unchecked() "
                          "for unrestricted scans.",
                          std::string(t).size()));
  }
  EXPECT_EQ(src.queries, 4u);  // both counters move even when the scan fails
  QueryResult r = run(src, table("none"));
  // "none" is long enough to scan but matches no key, and without a schema there are no columns to
  // list either, hence the bare brackets.
  EXPECT_TRUE(r.rows.empty());
  EXPECT_TRUE(r.columns.empty());
  EXPECT_EQ(r.to_toon(), "[]");
}

}  // namespace
}  // namespace lirndb_storage

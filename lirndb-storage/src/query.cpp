/*
 * Runs a table query over a path scan and renders the result as compact text. execute_table_query
 * scans the key prefix, drops keys that merely share leading characters, and sorts the rest. It
 * then builds rows in one of two ways: a table with a schema decodes one packed value per row,
 * while anything else gathers one key per cell. Offset, limit and the result's column list are
 * worked out on the finished rows, and to_toon turns such a result into a single string.
 */
#include "lirndb-storage/src/query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "lirndb-storage/src/base64.h"

namespace lirndb_storage {

using lirndb_core::LirnValue;
using lirndb_core::Result;
using lirndb_core::Row;

namespace {

// True when `key` is `path` itself or lies under it ("<path>/...").
bool under_path(std::string_view key, std::string_view path) {
  if (!key.starts_with(path)) return false;
  // The prefix matched and the sizes differ, so the key is longer and the index is in range. For
  // path "users", "users/5" passes and "users2/5" does not.
  return key.size() == path.size() || key[path.size()] == '/';
}

// Schema rows: one packed row per key of exactly two pieces.
std::vector<Row> schema_rows(PathScan& pairs, const lscs::TableSchema& schema,
                             const std::optional<std::vector<std::string>>& columns) {
  // For each requested name, the first schema column carrying it.
  std::vector<std::pair<const std::string*, size_t>> wanted;
  if (columns) {
    // A requested name the schema lacks gets no entry here, so it is passed over without an error.
    for (const auto& name : *columns) {
      for (size_t i = 0; i < schema.columns.size(); ++i) {
        if (schema.columns[i].name == name) {
          wanted.emplace_back(&name, i);
          break;
        }
      }
    }
  }
  std::vector<Row> rows;
  for (auto& [key, value] : pairs) {
    // "users/5" is a row key; "users" and "users/5/name" are skipped.
    if (std::count(key.begin(), key.end(), '/') != 1) continue;
    auto packed = PackedRow::from_bytes(std::vector<uint8_t>(value.begin(), value.end()),
                                        schema.columns.size());
    if (!packed.ok()) continue;  // unreadable rows are skipped, not fatal
    Row row;
    if (!columns) {
      row = packed->unpack(schema);
    } else {
      for (const auto& [name, index] : wanted) {
        auto v = packed->get_column(index, schema.columns[index].type);
        if (v) row.insert_or_assign(*name, std::move(*v));
      }
    }
    // With requested columns, a row that yields none of them vanishes here, and so takes up no
    // place in offset or limit.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

// Cell rows: keys "<table>/<row>/<column...>", grouped by "<table>/<row>".
std::vector<Row> cell_rows(const PathScan& pairs,
                           const std::optional<std::vector<std::string>>& columns) {
  absl::flat_hash_set<std::string_view> wanted;
  if (columns) wanted.insert(columns->begin(), columns->end());
  // The row keys are views into the strings of `pairs`, which must stay unchanged until the rows
  // have been moved out.
  std::map<std::string_view, Row> by_row;  // byte order of the row keys
  for (const auto& [key, value] : pairs) {
    const size_t first = key.find('/');
    if (first == std::string::npos) continue;
    const size_t second = key.find('/', first + 1);
    if (second == std::string::npos) continue;
    std::string_view row_key = std::string_view(key).substr(0, second);
    // Everything after the second slash is the column name, further slashes included: "t/r/a/b" is
    // column "a/b" of row "t/r".
    std::string_view column = std::string_view(key).substr(second + 1);
    if (columns && !wanted.contains(column)) continue;
    by_row[row_key].insert_or_assign(
        std::string(column), decode_tagged_cell(std::span(
                                 reinterpret_cast<const uint8_t*>(value.data()), value.size())));
  }
  std::vector<Row> rows;
  rows.reserve(by_row.size());
  for (auto& [k, row] : by_row) rows.push_back(std::move(row));
  return rows;
}

void append_float(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation of the largest double is 309 digits plus ".000000".
  char buf[400];
  // Six decimals whatever the value, so 1.5 becomes "1.500000". The longest output, with its sign,
  // is 317 characters, so the buffer cannot run out.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  out.append(buf, r.ptr);
}

void append_cell(const LirnValue* v, std::string& out) {
  using T = LirnValue::Type;
  // A column the row lacks prints the same as a stored null.
  if (v == nullptr) {
    out += "\xE2\x88\x85";  // U+2205, the null sign
    return;
  }
  switch (v->type()) {
    case T::Null:
      out += "\xE2\x88\x85";
      return;
    case T::Bool:
      out += v->as_bool() ? 'T' : 'F';
      return;
    case T::Int:
      fmt::format_to(std::back_inserter(out), "{}", v->as_int());
      return;
    case T::UInt:
      fmt::format_to(std::back_inserter(out), "{}", v->as_uint());
      return;
    case T::Float:
      append_float(v->as_float(), out);
      return;
    case T::Text: {
      const std::string& s = v->as_text();
      // Quotes are added only when the text holds one of the separators to_toon puts between cells
      // and rows: a,"b is written as "a,\"b", while text without a comma or semicolon goes out as
      // it is.
      if (s.find_first_of(",;") == std::string::npos) {
        out += s;
        return;
      }
      out += '"';
      for (char c : s) {
        if (c == '"') out += '\\';
        out += c;
      }
      out += '"';
      return;
    }
    case T::Binary:
      out += "b64:";
      out += base64_encode(v->as_binary());
      return;
    case T::Array:
    case T::Object:
    case T::Ref:
      out += v->debug_string();
      return;
  }
}

}  // namespace

// Two rows with columns id and name give "result[2]{id,name}:1,a;2,b". The cells follow the order
// of `columns`, not that of the row map; with no rows the column names are not printed either.
std::string QueryResult::to_toon() const {
  if (rows.empty()) return "[]";
  std::string out = fmt::format("result[{}]{{{}}}:", rows.size(), fmt::join(columns, ","));
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += ';';
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) out += ',';
      auto it = rows[r].find(columns[c]);
      append_cell(it == rows[r].end() ? nullptr : &it->second, out);
    }
  }
  return out;
}

Result<QueryResult> execute_table_query(TableQuery q, TableRowSource& source) {
  // Counted before the scan, so a query whose scan fails is counted too.
  source.count_query();
  const std::string table_name = q.table.substr(0, q.table.find('/'));
  const std::optional<lirndb_core::TableSchema> schema = source.table_schema(table_name);

  // A registered table is scanned under "<table>/"; anything else under the
  // path as given, which keeps the short-prefix rule of the path scan.
  std::string prefix = q.table;
  if (schema && q.table.find('/') == std::string::npos) prefix += '/';
  LIRNDB_ASSIGN_OR_RETURN(PathScan pairs, source.scan_path(prefix));

  // "users/" means the same as "users".
  std::string_view path = q.table;
  while (path.ends_with('/')) path.remove_suffix(1);
  // The scan prefix may be looser than the path: without a schema, "users" is scanned as given,
  // and a key such as "users2/1/x" has to be removed here.
  std::erase_if(pairs, [&](const auto& kv) { return !under_path(kv.first, path); });
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Row> rows;
  std::optional<lscs::TableSchema> packed;
  if (schema) {
    packed = source.packed_schema(table_name);
    // Column positions in this schema decide how the packed bytes are read; the table's own schema
    // is converted only when the source has no packed one.
    if (!packed) packed = to_packed_schema(*schema);
    rows = schema_rows(pairs, *packed, q.columns);
  } else {
    rows = cell_rows(pairs, q.columns);
  }

  // Offset comes before limit: of 10 rows, offset 8 and limit 5 leave 2. An offset past the end is
  // capped at the row count and leaves none.
  if (q.offset) {
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(*q.offset, rows.size()));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (q.limit && *q.limit < rows.size()) rows.resize(static_cast<size_t>(*q.limit));

  QueryResult result;
  if (q.columns) {
    // Requested names are kept in the caller's order, even those no row has. The move has to wait
    // until the rows are built, since building them reads this list.
    result.columns = std::move(*q.columns);
  } else if (packed) {
    // Schema order, each name once.
    absl::flat_hash_set<std::string_view> seen;
    for (const auto& col : packed->columns) {
      if (seen.contains(col.name)) continue;
      // Tested after offset and limit, so a column found only in rows that were cut off is not
      // listed.
      bool present =
          std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.contains(col.name); });
      if (present) {
        seen.insert(col.name);
        result.columns.push_back(col.name);
      }
    }
  } else {
    // Without a schema rows may hold different cells, so the columns are the union of the names in
    // the remaining rows.
    std::set<std::string_view> names;  // byte order
    for (const auto& r : rows) {
      for (const auto& [name, v] : r) names.insert(name);
    }
    result.columns.assign(names.begin(), names.end());
  }
  result.rows = std::move(rows);
  return result;
}

}  // namespace lirndb_storage

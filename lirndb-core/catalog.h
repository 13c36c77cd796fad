// Table schemas as the database keeps them: a table name and typed columns.
//
// ColumnType's numbering (0..5) is part of the external contract: hosts see
// it in schema reports. Copies of a schema are deep and share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lirndb_core {

enum class ColumnType : uint8_t {
  Int64 = 0,
  UInt64 = 1,
  Float64 = 2,
  Text = 3,
  Binary = 4,
  Bool = 5,
};

// "Int64", "UInt64", "Float64", "Text", "Binary" or "Bool": the name used
// wherever a column type is printed.
std::string_view column_type_name(ColumnType t);

struct ColumnSchema {
  std::string name;
  ColumnType type = ColumnType::Int64;
  bool nullable = false;
  friend bool operator==(const ColumnSchema&, const ColumnSchema&) = default;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;
  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

}  // namespace lirndb_core

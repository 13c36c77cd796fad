/*
 * Turns a column type into its printed name, as a view of a string literal that never expires.
 */
#include "lirndb-core/catalog.h"

namespace lirndb_core {

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Int64:
      return "Int64";
    case ColumnType::UInt64:
      return "UInt64";
    case ColumnType::Float64:
      return "Float64";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Binary:
      return "Binary";
    case ColumnType::Bool:
      return "Bool";
  }
  // Reached only by a value outside the six enumerators.
  return "Unknown";
}

}  // namespace lirndb_core

// Packed rows and tagged cells: the two stored forms of table rows.
//
// Packed row (one key per row), n = column count, integers little-endian:
//   [ceil(n/8) bytes null bitmap: bit i%8 of byte i/8 set = column i null]
//   [n u32 offsets, each counted from the first byte after the offset table]
//   [values at their offsets, any order]
// Values by packed type: Bool 1 byte (non-zero = true); Int64, UInt64,
// Float64 8 bytes; Text and Binary a u32 length then the bytes; Null nothing.
//
// Tagged cell (one key per cell): byte 0 is a tag, the rest the payload:
//   0 Null, 1 Int, 2 UInt, 3 Float (8 payload bytes), 4 Text, 5 Bool
//   (1 payload byte), 6 Binary.
//
// Both readers treat the bytes as untrusted: every bound is computed in 64
// bits and checked against the data before use; nothing here fails or reads
// outside the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lirndb-core/catalog.h"
#include "lirndb-core/result.h"
#include "lirndb-core/value.h"

namespace lirndb_storage {

// Packed type codes of ColumnDef::type.
enum class PackedColumnType : uint8_t {
  Bool = 0,
  Int64 = 1,
  UInt64 = 2,
  Float64 = 3,
  Text = 4,
  Binary = 5,
  Null = 6,
};

// lscs: the packed-row schema records, apart from the database's own
// catalog schema (lirndb_core::TableSchema).
namespace lscs {

// The schema kind that packed rows are decoded with.
struct ColumnDef {
  std::string name;
  bool nullable = false;
  uint8_t type = 0;  // a PackedColumnType code
  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnDef> columns;
  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

}  // namespace lscs

// The packed schema of a database schema: same name, columns, nullability;
// Int64 -> 1, UInt64 -> 2, Float64 -> 3, Text -> 4, Binary -> 5, Bool -> 0.
lscs::TableSchema to_packed_schema(const lirndb_core::TableSchema& schema);

// A read view of one packed row. Invariant: data().size() >= header_len(),
// so the bitmap and the offset table are always in bounds.
class PackedRow {
 public:
  // Columns a row can describe (the count is a u16).
  static constexpr size_t kMaxColumns = 0xFFFF;

  // Takes ownership of `data` as a row of `column_count` columns. Fails with
  // Internal "PackedRow data too short: {} < {}" (length, minimum) when the
  // data cannot hold the bitmap and offset table, and with Internal when
  // `column_count` exceeds kMaxColumns.
  static lirndb_core::Result<PackedRow> from_bytes(std::vector<uint8_t> data, size_t column_count);

  // Bytes a row of n columns needs at least: ceil(n/8) + 4n.
  static uint64_t header_len(uint64_t column_count) {
    return (column_count + 7) / 8 + 4 * column_count;
  }

  // Column `index` read as packed type `type`: absent when index is not a
  // column; Null when the null bit is set, when the value would run past the
  // data, for text that is not valid UTF-8, and for type codes 6 and above.
  std::optional<lirndb_core::LirnValue> get_column(size_t index, uint8_t type) const;

  // Every column of `schema` that reads as present, except Null values of
  // non-nullable columns.
  lirndb_core::Row unpack(const lscs::TableSchema& schema) const;

  const std::vector<uint8_t>& data() const { return data_; }
  uint16_t column_count() const { return column_count_; }
  size_t bitmap_len() const { return bitmap_len_; }

 private:
  PackedRow(std::vector<uint8_t> data, uint16_t column_count)
      : data_(std::move(data)),
        column_count_(column_count),
        bitmap_len_((static_cast<size_t>(column_count) + 7) / 8) {}

  std::vector<uint8_t> data_;
  uint16_t column_count_;
  size_t bitmap_len_;
};

// The value of one tagged cell. An empty value is Null; an unknown tag, or a
// number or Bool shorter than its payload, reads as Text of all the bytes
// (tag included). Text is decoded lossily (U+FFFD for invalid sequences).
lirndb_core::LirnValue decode_tagged_cell(std::span<const uint8_t> value);

}  // namespace lirndb_storage

/*
 * Decodes stored table rows, either a packed row holding all columns or a single tagged cell. A
 * packed row is checked once, when it is built, to be long enough for its null bitmap and offset
 * table; each column read then checks its own offset and length. The row does not store its column
 * types, so they come from the packed schema made by to_packed_schema, and unpack reads the
 * columns by position. Damaged values become Null in a packed row but fall back to text in a
 * tagged cell.
 */
#include "lirndb-storage/src/packed_row.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "lirndb-core/utf8.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::LirnValue;

namespace {

// Built byte by byte, so the result depends on neither host byte order nor alignment: 2C 01 00 00
// gives 300. The caller must have checked that four bytes are there.
uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint8_t packed_code(lirndb_core::ColumnType t) {
  using lirndb_core::ColumnType;
  switch (t) {
    case ColumnType::Int64:
      return static_cast<uint8_t>(PackedColumnType::Int64);
    case ColumnType::UInt64:
      return static_cast<uint8_t>(PackedColumnType::UInt64);
    case ColumnType::Float64:
      return static_cast<uint8_t>(PackedColumnType::Float64);
    case ColumnType::Text:
      return static_cast<uint8_t>(PackedColumnType::Text);
    case ColumnType::Binary:
      return static_cast<uint8_t>(PackedColumnType::Binary);
    case ColumnType::Bool:
      return static_cast<uint8_t>(PackedColumnType::Bool);
  }
  // Reached only for a value outside the enum; such a column then reads as Null.
  return static_cast<uint8_t>(PackedColumnType::Null);
}

}  // namespace

lscs::TableSchema to_packed_schema(const lirndb_core::TableSchema& schema) {
  lscs::TableSchema out;
  out.name = schema.name;
  out.columns.reserve(schema.columns.size());
  for (const auto& c : schema.columns) {
    out.columns.push_back(lscs::ColumnDef{c.name, c.nullable, packed_code(c.type)});
  }
  return out;
}

lirndb_core::Result<PackedRow> PackedRow::from_bytes(std::vector<uint8_t> data,
                                                     size_t column_count) {
  // Must come before the cast to uint16_t below, which would turn 65536 columns into 0.
  if (column_count > kMaxColumns) {
    return LirnDBError::Internal(
        fmt::format("PackedRow column count too large: {} > {}", column_count, kMaxColumns));
  }
  const uint64_t need = header_len(column_count);
  // Ten columns need 2 bitmap bytes and 40 offset bytes, so 42. The offsets themselves are not
  // looked at here; get_column checks each one when it is used.
  if (data.size() < need) {
    return LirnDBError::Internal(
        fmt::format("PackedRow data too short: {} < {}", data.size(), need));
  }
  return PackedRow(std::move(data), static_cast<uint16_t>(column_count));
}

std::optional<LirnValue> PackedRow::get_column(size_t index, uint8_t type) const {
  if (index >= column_count_) return std::nullopt;
  const uint8_t* d = data_.data();
  const uint64_t size = data_.size();
  // Column 10 is bit 2 of byte 1. The constructor's length check keeps this byte in bounds.
  if (d[index / 8] >> (index % 8) & 1) return LirnValue::Null();

  // All in 64 bits: bitmap_len + 4n <= ~327 KiB and the offset is a u32.
  const uint64_t values_start = bitmap_len_ + 4 * static_cast<uint64_t>(column_count_);
  // With ten columns the values start at byte 42. Column 3 has its offset at byte 2 + 12 = 14, and
  // an offset of 8 puts its value at byte 50.
  const uint64_t start = values_start + load_u32(d + bitmap_len_ + 4 * index);
  // Past this check at least one byte remains, which is all that Bool needs.
  if (start >= size) return LirnValue::Null();
  const uint8_t* p = d + start;
  const uint64_t remaining = size - start;

  switch (static_cast<PackedColumnType>(type)) {
    case PackedColumnType::Bool:
      return LirnValue::Bool(p[0] != 0);
    case PackedColumnType::Int64:
    case PackedColumnType::UInt64:
    case PackedColumnType::Float64: {
      if (remaining < 8) return LirnValue::Null();
      const uint64_t bits = load_u64(p);
      if (type == static_cast<uint8_t>(PackedColumnType::Int64)) {
        return LirnValue::Int(static_cast<int64_t>(bits));
      }
      if (type == static_cast<uint8_t>(PackedColumnType::UInt64)) return LirnValue::UInt(bits);
      return LirnValue::Float(std::bit_cast<double>(bits));
    }
    case PackedColumnType::Text:
    case PackedColumnType::Binary: {
      if (remaining < 4) return LirnValue::Null();
      const uint64_t len = load_u32(p);
      // The sum is 64-bit, so a length of 0xFFFFFFFF cannot wrap round and pass. A zero length
      // with exactly four bytes left is a valid empty value.
      if (remaining < len + 4) return LirnValue::Null();
      const uint8_t* body = p + 4;
      if (type == static_cast<uint8_t>(PackedColumnType::Binary)) {
        return LirnValue::Binary(lirndb_core::LirnBinary(body, body + len));
      }
      if (!lirndb_core::is_valid_utf8(body, len)) return LirnValue::Null();
      return LirnValue::Text(std::string(reinterpret_cast<const char*>(body), len));
    }
    case PackedColumnType::Null:
      break;
  }
  return LirnValue::Null();
}

lirndb_core::Row PackedRow::unpack(const lscs::TableSchema& schema) const {
  lirndb_core::Row row;
  row.reserve(schema.columns.size());
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    const auto& col = schema.columns[i];
    auto v = get_column(i, col.type);
    // The schema has more columns than the row; the extra ones are left out, not set to Null.
    if (!v) continue;
    if (v->is_null() && !col.nullable) continue;
    // If two schema columns share a name, the later one that is kept wins.
    row.insert_or_assign(col.name, std::move(*v));
  }
  return row;
}

LirnValue decode_tagged_cell(std::span<const uint8_t> value) {
  if (value.empty()) return LirnValue::Null();
  const uint8_t tag = value[0];
  const uint8_t* p = value.data() + 1;
  // n counts the tag byte, so an 8-byte number needs n >= 9; bytes beyond that are ignored.
  const size_t n = value.size();
  switch (tag) {
    case 0:
      return LirnValue::Null();
    case 1:
      if (n >= 9) return LirnValue::Int(static_cast<int64_t>(load_u64(p)));
      break;
    case 2:
      if (n >= 9) return LirnValue::UInt(load_u64(p));
      break;
    case 3:
      if (n >= 9) return LirnValue::Float(std::bit_cast<double>(load_u64(p)));
      break;
    case 4:
      // A tag with no payload gives empty text. Invalid UTF-8 is replaced here, whereas get_column
      // returns Null for it.
      return LirnValue::Text(lirndb_core::utf8_lossy(p, n - 1));
    case 5:
      if (n >= 2) return LirnValue::Bool(p[0] != 0);
      break;
    case 6:
      return LirnValue::Binary(lirndb_core::LirnBinary(p, value.data() + n));
    default:
      break;
  }
  // Unknown tags and payloads that are too short end up here, and the tag byte stays part of the
  // text.
  return LirnValue::Text(lirndb_core::utf8_lossy(value.data(), n));
}

}  // namespace lirndb_storage

// Packed rows and tagged cells from arbitrary bytes.
// Input: u16 column count n (little-endian), then min(n, 64) packed type
// codes (further columns cycle through them), then the row bytes. The whole
// input is also decoded as a tagged cell, and every result rendered as TOON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lirndb-storage/src/packed_row.h"
#include "lirndb-storage/src/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lirndb_storage;
  QueryResult out;
  out.rows.push_back({{"cell", decode_tagged_cell({data, size})}});
  out.columns.push_back("cell");
  if (size >= 2) {
    const size_t n = data[0] | static_cast<size_t>(data[1]) << 8;
    size_t pos = 2;
    const size_t ntypes = std::min<size_t>(std::min<size_t>(n, 64), size - pos);
    const uint8_t* types = data + pos;
    pos += ntypes;
    auto row = PackedRow::from_bytes(std::vector<uint8_t>(data + pos, data + size), n);
    if (row.ok()) {
      lscs::TableSchema schema{"t", {}};
      for (size_t i = 0; i < n; ++i) {
        const uint8_t t = ntypes ? types[i % ntypes] : static_cast<uint8_t>(i % 8);
        std::string name = "c";
        name += static_cast<char>('0' + i % 10);  // repeated names are allowed
        schema.columns.push_back({std::move(name), (t & 0x80) != 0, t});
      }
      for (size_t i = 0; i < n + 2; ++i) {
        (void)row->get_column(i, i < n ? schema.columns[i].type : static_cast<uint8_t>(i));
      }
      out.rows.push_back(row->unpack(schema));
      for (const auto& c : schema.columns) out.columns.push_back(c.name);
    }
  }
  (void)out.to_toon();
  return 0;
}

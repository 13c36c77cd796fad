/*
 * Turns a raw byte into a record type through an explicit list; the enum's fixed underlying type
 * makes the cast valid even for accepted bytes without an enumerator, such as 3.
 */
#include "lirndb-core/wal_record_type.h"

namespace lirndb_core {

std::optional<WalRecordType> wal_record_type_from_byte(uint8_t byte) {
  switch (byte) {
    case 1: case 2: case 3:
    case 16: case 17: case 18: case 19: case 20: case 21:
    case 32: case 33: case 48: case 64: case 80: case 81: case 96: case 97:
      return static_cast<WalRecordType>(byte);
    default:
      return std::nullopt;
  }
}

}  // namespace lirndb_core

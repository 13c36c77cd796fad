// WalRecordType: the one-byte kind of a write-ahead log record.
//
// The reader accepts exactly the bytes 1, 2, 3, 16-21, 32, 33, 48, 64, 80,
// 81, 96 and 97; every other byte, 0 included, is invalid. Only the named
// enumerators are written by this system; a record carrying any other
// accepted byte decodes normally and replay skips it.
#pragma once

#include <cstdint>
#include <optional>

namespace lirndb_core {

enum class WalRecordType : uint8_t {
  Data = 1,
  // A key's deletion; the record carries the key and an empty value.
  Delete = 2,
  TxnBegin = 16,
  TxnCommit = 17,
  TxnAbort = 18,
  Checkpoint = 32,
};

// The record type for an accepted byte, or nullopt ("invalid") otherwise.
std::optional<WalRecordType> wal_record_type_from_byte(uint8_t byte);

inline uint8_t to_byte(WalRecordType t) { return static_cast<uint8_t>(t); }

}  // namespace lirndb_core

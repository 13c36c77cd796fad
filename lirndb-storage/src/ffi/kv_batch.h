// The batch calls of the key-value interface over their wire formats
// (little-endian, entries back to back):
//   put list:  u32 count, count x (u32 key_len, u32 value_len, key, value)
//   key list:  u32 count, count x (u32 key_len, key)
//   get reply: u32 count, count x status byte (0 found + u32 len + value,
//              1 not found, 2 read failed or entry missing / cut off)
// The buffers are untrusted: every length is checked against the bytes
// actually present before it is used, and no count from the input sizes an
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lirndb-storage/src/database.h"

namespace lirndb_storage::ffi {

// Writes the pairs of a put list, one write step each, stopping at the first
// entry that is cut off or whose write fails, or after `count` pairs.
// Returns the number of pairs written. `len` is at least 4.
uint64_t put_many(Database& db, TxnHandle txn, const uint8_t* buf, size_t len);

// Deletes the keys of a key list with the same stop rules. Returns the
// number deleted. `len` is at least 4.
uint64_t delete_many(Database& db, TxnHandle txn, const uint8_t* buf, size_t len);

// Reads the keys of a key list into a get reply. Refused (nullopt) when the
// count exceeds the buffer's length: an entry takes at least 4 bytes, so
// such a list is mostly missing and would make a reply far larger than its
// request. `len` is at least 4.
std::optional<std::string> get_many(Database& db, TxnHandle txn, const uint8_t* buf, size_t len);

}  // namespace lirndb_storage::ffi

// Scans for the C interface: the iterator over pairs collected when the
// scan ran, the packed batch format, and the JSON text of a path scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lirndb-storage/src/database.h"
#include "lirndb.h"

// Holds copies of the pairs a scan returned, in the storage engine's order,
// and a cursor. No reference to the database or transaction: it outlives
// both. Not thread-safe: one thread at a time per iterator.
struct ScanIterator {
  lirndb_storage::KvPairs pairs;
  size_t next = 0;

  bool done() const { return next >= pairs.size(); }
};

namespace lirndb_storage::ffi {

// Packs up to `max` pairs from the iterator:
//   u32 count, u8 done, count x (u32 key_len, u32 value_len, key, value)
// done is 1 when the iterator ran out before `max` pairs were packed. The
// iterator is not asked for a pair beyond `max`. The buffer grows with the
// pairs packed, so any `max` is safe. *done_out receives the done flag and
// *count_out the count.
std::string pack_scan_batch(ScanIterator& it, size_t max, bool* done_out, uint32_t* count_out);

// [{"path":"…","value":"…"},…] over the pairs, both fields JSON-escaped,
// the value's invalid UTF-8 replaced by U+FFFD. No pairs: "[]".
std::string scan_path_json(const KvPairs& pairs);

}  // namespace lirndb_storage::ffi

// The record of the transaction write-ahead log: its byte layout, its
// encoder and decoder, and the buffer in which a transaction's records are
// encoded before they go to the log.
//
// Record layout (all integers little-endian, offsets from the record start,
// K = key length, V = value length):
//
//   0   u32  length = K + V + 29 (the record's size minus these 4 bytes)
//   4   u8   record type (lirndb_core::WalRecordType)
//   5   u64  transaction id
//   13  u64  timestamp, microseconds since the Unix epoch
//   21  u32  K
//   25  u32  V
//   29  K    key bytes
//   29+K V   value bytes
//   29+K+V u32 CRC-32 (zlib) of bytes [4, 29+K+V)
//
// The file is a plain concatenation of records. A delete is a record of type
// Delete (2) carrying the key and an empty value.
//
// Decoding trusts no length: a record's length fields must agree and fit in
// the bytes left before anything is allocated for it.
//
// Thread-safety: the functions here keep no state; a TxnWalEntry is a value;
// a TxnWalBuffer belongs to one transaction (see there).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lirndb-core/result.h"
#include "lirndb-core/wal_record_type.h"
#include "lirndb-storage/src/wal_reader.h"
#include "lirndb-storage/src/wal_timestamp.h"

namespace lirndb_storage {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

// Bytes of a record before the key: length, type, txn id, timestamp, K, V.
inline constexpr size_t kWalHeaderSize = 29;
// Where each header field after the length starts (the layout above).
inline constexpr size_t kWalTypeAt = 4, kWalTxnIdAt = 5, kWalTimestampAt = 13, kWalKeyLengthAt = 21,
                        kWalValueLengthAt = 25;
static_assert(kWalValueLengthAt + 4 == kWalHeaderSize);
inline constexpr size_t kWalChecksumSize = 4;
// Size of a record with empty key and value.
inline constexpr size_t kWalRecordOverhead = kWalHeaderSize + kWalChecksumSize;
// The smallest valid length field (K = V = 0).
inline constexpr uint32_t kWalMinLength = 29;

// The u32 field stored at `p` (little-endian, as every field of a record).
inline uint32_t wal_get32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One decoded record.
struct TxnWalEntry {
  std::string key;
  std::string value;
  uint64_t txn_id = 0;
  uint64_t timestamp = 0;  // µs since the Unix epoch
  uint8_t record_type = 0;

  // A record with empty key and value (begin, commit, abort, checkpoint),
  // stamped with cached_timestamp_us().
  static TxnWalEntry marker(lirndb_core::WalRecordType type, uint64_t txn_id);

  // CRC-32 over type, txn id, timestamp, K, V, key and value, in record order.
  uint32_t checksum() const;

  // The encoded record. InvalidArgument when K + V + 29 exceeds u32 or the
  // type is not one the reader accepts.
  lirndb_core::Result<std::string> to_bytes() const;
  // Appends the encoded record to `dst`; `dst` is unchanged on failure.
  lirndb_core::Status append_to(std::string* dst) const;

  // Decodes the next record. Failures:
  //   Corruption "WAL entry too short"            length field below 29
  //   Corruption "Invalid record type: {}"        type byte not accepted
  //   Corruption "WAL entry length mismatch: ..." length != K + V + 29
  //   Corruption "WAL checksum mismatch for txn_id {}: expected {}, got {}"
  //   Io                                           end of data or read error
  // A record that runs past the end of the data fails with Io before any of
  // its key or value is allocated.
  static lirndb_core::Result<TxnWalEntry> from_reader(WalReader& reader);
  // As from_reader, decoding into `out` (reusing its storage).
  static lirndb_core::Status decode(WalReader& reader, TxnWalEntry* out);
};

// Appends one encoded record to `dst`. InvalidArgument (dst unchanged) when
// K + V + 29 does not fit the u32 length field, or when `type` is a byte the
// reader does not accept (such a record would hide every record after it).
lirndb_core::Status encode_wal_record(std::string* dst, uint8_t type, uint64_t txn_id,
                                      uint64_t timestamp, std::string_view key,
                                      std::string_view value);

// The length field of a record to encode with a key of `k` and a value of
// `v` bytes, or InvalidArgument (as encode_wal_record) when K + V + 29
// exceeds u32 or the type byte is not one the reader accepts.
lirndb_core::Result<uint32_t> wal_record_length(uint8_t type, size_t k, size_t v);

// Encodes a record whose length field is `length` (from wal_record_length)
// into the `length` + 4 bytes at `dst`.
void encode_wal_record_at(char* dst, uint32_t length, uint8_t type, uint64_t txn_id,
                          uint64_t timestamp, std::string_view key, std::string_view value);

// The pre-encoded log records of one open transaction: Data and Delete
// records back to back, in write order. Owned by one transaction; not
// thread-safe.
class TxnWalBuffer {
 public:
  // Room for the Begin record and a few small writes: most transactions
  // commit one or a few short pairs, and a block this small comes from the
  // allocator's per-thread cache. A larger transaction grows it by
  // doubling. (A block of tens of KiB is carved from the allocator's arena
  // instead, and given back, at every commit.)
  static constexpr size_t kInitialCapacity = 512;

  explicit TxnWalBuffer(uint64_t txn_id);

  // A Data record (key, value) stamped with cached_timestamp_us().
  // InvalidArgument, buffer unchanged, when the record is too large.
  lirndb_core::Status append(std::string_view key, std::string_view value);
  // A Delete record for `key`.
  lirndb_core::Status append_delete(std::string_view key);
  // The transaction's Begin record. The storage puts it first in the buffer
  // when the transaction writes for the first time, so a transaction that
  // never writes leaves nothing in the log.
  void append_begin();

  uint64_t txn_id() const { return txn_id_; }
  uint64_t record_count() const { return record_count_; }
  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
  uint64_t txn_id_;
  uint64_t record_count_ = 0;
};

}  // namespace lirndb_storage

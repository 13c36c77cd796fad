/*
 * Turns transaction writes into checksummed byte records and back. Encoding has two steps:
 * wal_record_length validates the type and sizes and yields the length field, then
 * encode_wal_record_at fills that many bytes plus 4; encode_wal_record joins the two on a growing
 * string, and both TxnWalEntry and TxnWalBuffer go through it. Decoding pulls one record from a
 * WalReader, checks the lengths before it copies the key and value, and compares the checksum
 * last. Encoder, checksum() and decoder must run the CRC over the same bytes, or good records stop
 * decoding.
 */
#include "lirndb-storage/src/wal_record.h"

#include <zlib.h>

#include <fmt/format.h>

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;
using lirndb_core::WalRecordType;

namespace {

// Fields sit at unaligned offsets such as 5 and 13, so they are copied with memcpy instead of
// written through a cast pointer.
inline void put32(char* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
inline void put64(char* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}
inline uint64_t get64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// zlib's crc32 treats a null buffer as "return the initial value", so empty
// spans are skipped rather than passed.
inline uint32_t crc_extend(uint32_t crc, const char* p, size_t n) {
  if (n == 0) return crc;
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(p), n));
}

// CRC over header bytes [4, 29), key and value.
inline uint32_t record_crc(const char* header, std::string_view key, std::string_view value) {
  uint32_t c = crc_extend(0, header + kWalTypeAt, kWalHeaderSize - kWalTypeAt);
  c = crc_extend(c, key.data(), key.size());
  return crc_extend(c, value.data(), value.size());
}

inline void fill_header(char* h, uint32_t length, uint8_t type, uint64_t txn_id, uint64_t timestamp,
                        uint32_t k, uint32_t v) {
  put32(h, length);
  h[kWalTypeAt] = static_cast<char>(type);
  put64(h + kWalTxnIdAt, txn_id);
  put64(h + kWalTimestampAt, timestamp);
  put32(h + kWalKeyLengthAt, k);
  put32(h + kWalValueLengthAt, v);
}

}  // namespace

// ---------------------------------------------------------------- encoding

Result<uint32_t> wal_record_length(uint8_t type, size_t k, size_t v) {
  if (!lirndb_core::wal_record_type_from_byte(type)) {
    return LirnDBError::InvalidArgument(fmt::format("Invalid record type: {}", type));
  }
  constexpr uint64_t kMax = UINT32_MAX;
  // Written as subtractions so that no sum can wrap: the test on k comes first and keeps the
  // second limit from going below zero. A key of 4294967266 bytes with no value gives exactly
  // 4294967295 and passes; one value byte more is refused.
  if (k > kMax - kWalMinLength || v > kMax - kWalMinLength - k) {
    return LirnDBError::InvalidArgument(
        fmt::format("WAL record too large: key of {} bytes and value of {} bytes exceed the "
                    "32-bit record length",
                    k, v));
  }
  return static_cast<uint32_t>(k + v + kWalMinLength);
}

void encode_wal_record_at(char* dst, uint32_t length, uint8_t type, uint64_t txn_id,
                          uint64_t timestamp, std::string_view key, std::string_view value) {
  fill_header(dst, length, type, txn_id, timestamp, static_cast<uint32_t>(key.size()),
              static_cast<uint32_t>(value.size()));
  char* p = dst + kWalHeaderSize;
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p += key.size();
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p += value.size();
  // The covered bytes are contiguous here: one pass instead of three.
  put32(p, crc_extend(0, dst + 4, static_cast<size_t>(p - (dst + 4))));
}

// -------------------------------------------------------------- TxnWalEntry

TxnWalEntry TxnWalEntry::marker(WalRecordType type, uint64_t txn_id) {
  TxnWalEntry e;
  e.txn_id = txn_id;
  e.timestamp = cached_timestamp_us();
  e.record_type = lirndb_core::to_byte(type);
  return e;
}

uint32_t TxnWalEntry::checksum() const {
  char h[kWalHeaderSize];
  // The length field is not covered; K and V are as stored (truncated to u32
  // only for a record too large to encode anyway).
  fill_header(h, 0, record_type, txn_id, timestamp, static_cast<uint32_t>(key.size()),
              static_cast<uint32_t>(value.size()));
  return record_crc(h, key, value);
}

Result<std::string> TxnWalEntry::to_bytes() const {
  std::string out;
  LIRNDB_RETURN_IF_ERROR(append_to(&out));
  return out;
}

Status TxnWalEntry::append_to(std::string* dst) const {
  return encode_wal_record(dst, record_type, txn_id, timestamp, key, value);
}

Status encode_wal_record(std::string* dst, uint8_t type, uint64_t txn_id, uint64_t timestamp,
                         std::string_view key, std::string_view value) {
  // Checked before dst grows, which is what leaves dst unchanged on failure.
  LIRNDB_ASSIGN_OR_RETURN(const uint32_t length, wal_record_length(type, key.size(), value.size()));
  const size_t old = dst->size();
  // The length field does not count itself, hence the 4: a key of 3 and a value of 5 bytes give
  // length 37 and add 41 bytes. Growing may move the string's storage, so key and value must not
  // point into *dst.
  dst->resize(old + size_t{length} + 4);
  encode_wal_record_at(dst->data() + old, length, type, txn_id, timestamp, key, value);
  return {};
}

Result<TxnWalEntry> TxnWalEntry::from_reader(WalReader& reader) {
  TxnWalEntry e;
  LIRNDB_RETURN_IF_ERROR(decode(reader, &e));
  return e;
}

// On failure the reader may stand inside the record, so a caller that wants the end of the good
// data must note offset() after each success. The contents of out are then not usable either: key
// and value are filled before the checksum is compared.
Status TxnWalEntry::decode(WalReader& reader, TxnWalEntry* out) {
  char h[kWalHeaderSize];
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(h, 4));
  const uint32_t length = wal_get32(h);
  if (length < kWalMinLength) return LirnDBError::Corruption("WAL entry too short");
  // The rest of the record must be there before anything is sized from it.
  if (length > reader.remaining()) return wal_end_of_data_error();
  // When the whole record is buffered its covered bytes are contiguous, and
  // one CRC pass over them beats three over the pieces.
  const char* whole = reader.peek(length);
  // Taken now because peek's pointer lasts only until the next read. For length 37 it covers 33
  // bytes: 25 of header after the length field, then for example 3 of key and 5 of value. The 0
  // for an unbuffered record is never compared.
  const uint32_t whole_crc = whole ? crc_extend(0, whole, length - kWalChecksumSize) : 0;
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(h + kWalTypeAt, kWalHeaderSize - kWalTypeAt));
  const uint8_t type = static_cast<uint8_t>(h[kWalTypeAt]);
  if (!lirndb_core::wal_record_type_from_byte(type)) {
    return LirnDBError::Corruption(fmt::format("Invalid record type: {}", type));
  }
  const uint32_t k = wal_get32(h + kWalKeyLengthAt);
  const uint32_t v = wal_get32(h + kWalValueLengthAt);
  // Summed in 64 bits: with k and v both 2147483648 a 32-bit sum would wrap to 29 and match a
  // minimal record. As length already fits the bytes left, passing this test bounds both resizes
  // below.
  if (uint64_t{k} + v + kWalMinLength != length) {
    return LirnDBError::Corruption(
        fmt::format("WAL entry length mismatch: length {} for a key of {} and a value of {} bytes",
                    length, k, v));
  }
  out->key.resize(k);
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(out->key.data(), k));
  out->value.resize(v);
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(out->value.data(), v));
  char c[kWalChecksumSize];
  LIRNDB_RETURN_IF_ERROR(reader.read_exact(c, sizeof c));
  const uint32_t stored = wal_get32(c);
  const uint32_t computed = whole ? whole_crc : record_crc(h, out->key, out->value);
  const uint64_t txn_id = get64(h + kWalTxnIdAt);
  if (computed != stored) {
    return LirnDBError::Corruption(fmt::format(
        "WAL checksum mismatch for txn_id {}: expected {}, got {}", txn_id, computed, stored));
  }
  out->txn_id = txn_id;
  out->timestamp = get64(h + kWalTimestampAt);
  out->record_type = type;
  return {};
}

// ------------------------------------------------------------- TxnWalBuffer

TxnWalBuffer::TxnWalBuffer(uint64_t txn_id) : txn_id_(txn_id) {
  bytes_.reserve(kInitialCapacity);
}

Status TxnWalBuffer::append(std::string_view key, std::string_view value) {
  LIRNDB_RETURN_IF_ERROR(encode_wal_record(&bytes_, lirndb_core::to_byte(WalRecordType::Data),
                                           txn_id_, cached_timestamp_us(), key, value));
  // Reached only after a successful encode, so the count matches the records in bytes_.
  ++record_count_;
  return {};
}

void TxnWalBuffer::append_begin() {
  // A marker has no key or value, so it always fits.
  (void)encode_wal_record(&bytes_, lirndb_core::to_byte(WalRecordType::TxnBegin), txn_id_,
                          cached_timestamp_us(), {}, {});
  ++record_count_;
}

Status TxnWalBuffer::append_delete(std::string_view key) {
  LIRNDB_RETURN_IF_ERROR(encode_wal_record(&bytes_, lirndb_core::to_byte(WalRecordType::Delete),
                                           txn_id_, cached_timestamp_us(), key, {}));
  ++record_count_;
  return {};
}

}  // namespace lirndb_storage

/*
 * Parses a gzip header byte by byte and keeps the running totals that the trailer is compared
 * with. Two checksums are kept apart: HeaderBytes sums header bytes for one read_header() call,
 * while crc_ and length_ cover only the output. add() and join() extend that same pair, so calls
 * may be mixed as long as they follow output order.
 */
#include "lirndb-tools/src/gzip_member.h"

#include <isa-l/crc.h>

namespace lirndb_tools {

namespace {

// Reads the header's bytes, counting them into the CRC-32 that FHCRC
// checks.
class HeaderBytes {
 public:
  HeaderBytes(const GzipMember::NextByte& next, std::string* err) : next_(next), err_(err) {}

  // The next `n` bytes (at most four), little-endian.
  bool read(size_t n, uint32_t* value) {
    *value = 0;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b;
      if (!next_(&b, err_)) return false;
      crc_ = crc32(crc_, &b, 1);
      *value |= static_cast<uint32_t>(b) << (8 * i);
    }
    return true;
  }

  // Of the bytes read so far.
  uLong crc() const { return crc_; }

 private:
  const GzipMember::NextByte& next_;
  std::string* err_;
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

}  // namespace

bool GzipMember::read_header(const NextByte& next, std::string* err) {
  HeaderBytes in(next, err);
  uint32_t magic, method, flags, rest;
  if (!in.read(2, &magic) || !in.read(1, &method) || !in.read(1, &flags)) return false;
  // Read little-endian, the bytes 1F 8B give 0x1f | 0x8b << 8 = 0x8b1f.
  if (magic != 0x8b1f) return *err = "io error: incorrect header check", false;
  if (method != 8) return *err = "io error: unknown compression method", false;
  // A reserved bit may announce a field this parser cannot skip, which would misplace the start of
  // the deflate stream.
  if ((flags & 0xe0) != 0) return *err = "io error: unknown header flags set", false;
  if (!in.read(4, &rest) || !in.read(2, &rest)) return false;  // MTIME, XFL, OS
  if ((flags & 4) != 0) {                                      // FEXTRA
    uint32_t len;
    if (!in.read(2, &len)) return false;
    for (uint32_t i = 0; i < len; ++i)
      if (!in.read(1, &rest)) return false;
  }
  // The order is the format's: the name, when present, comes before the comment.
  for (const uint32_t field : {8u, 16u}) {  // FNAME, FCOMMENT: zero-terminated
    if ((flags & field) == 0) continue;
    do {
      if (!in.read(1, &rest)) return false;
    } while (rest != 0);
  }
  if ((flags & 2) != 0) {  // FHCRC: the low half of the CRC-32 of the bytes before it
    // Taken before the next read, which would count the stored CRC's own two bytes into the sum.
    const uLong want = in.crc() & 0xffff;
    if (!in.read(2, &rest)) return false;
    if (rest != want) return *err = "io error: header crc mismatch", false;
  }
  return true;
}

void GzipMember::add(const char* p, size_t n) {
  crc_ = crc32_gzip_refl(static_cast<uint32_t>(crc_), reinterpret_cast<const uint8_t*>(p), n);
  length_ += n;
}

void GzipMember::join(uLong crc, size_t n) {
  crc_ = crc32_combine(crc_, crc, static_cast<z_off_t>(n));
  length_ += n;
}

bool GzipMember::check_trailer(std::string_view trailer, std::string* err) const {
  uint32_t want_crc = 0, want_len = 0;
  for (int i = 0; i < 4; ++i) {
    // Going through uint8_t keeps a byte of 0x80 or more from sign-extending over the higher bits
    // where char is signed.
    want_crc |= static_cast<uint32_t>(static_cast<uint8_t>(trailer[i])) << (8 * i);
    want_len |= static_cast<uint32_t>(static_cast<uint8_t>(trailer[4 + i])) << (8 * i);
  }
  if (want_crc != crc_) return *err = "io error: incorrect data check", false;
  // ISIZE holds the length modulo 2^32: 5 GiB of output is stored as 1073741824, so only the low
  // 32 bits are compared.
  if (want_len != static_cast<uint32_t>(length_)) {
    return *err = "io error: incorrect length check", false;
  }
  return true;
}

}  // namespace lirndb_tools

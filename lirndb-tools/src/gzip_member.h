// The framing of one gzip member (RFC 1952) around its deflate stream, as
// InflatingSource reads it: the header before the stream, and after it the
// trailer, checked against the CRC-32 and length of the output. The output
// is counted in as it is handed on, in order: bytes whose CRC-32 is known
// (a piece inflated on its own) join by their CRC, other bytes are counted
// byte by byte.
//
// Failures are texts in the loader's words ("io error: ...").
//
// Thread-safety: one thread uses an object.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lirndb_tools {

class GzipMember {
 public:
  // Gives the next byte of the input; false when there is none, with the
  // reason in *err.
  using NextByte = std::function<bool(uint8_t* b, std::string* err)>;
  // CRC-32 and ISIZE, little-endian.
  static constexpr size_t kTrailerBytes = 8;

  // Reads the header through `next`: magic, method 8, flags with their
  // optional fields, and the header's own CRC when it is flagged.
  bool read_header(const NextByte& next, std::string* err);
  // `n` bytes of output, counted into the CRC-32 and the length.
  void add(const char* p, size_t n);
  // `n` bytes of output whose CRC-32 is `crc`.
  void join(uLong crc, size_t n);
  // Checks the trailer's kTrailerBytes against the output so far.
  bool check_trailer(std::string_view trailer, std::string* err) const;

 private:
  uLong crc_ = crc32(0L, Z_NULL, 0);
  uint64_t length_ = 0;
};

}  // namespace lirndb_tools

/*
 * Encodes bytes as base64 text, turning each three input bytes into four characters written
 * straight into a string sized beforehand.
 */
#include "lirndb-storage/src/base64.h"

namespace lirndb_storage {

std::string base64_encode(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t n = in.size();
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (1 + 1) * 4 = 8 characters, exactly what the
  // loop and the tail write.
  out.resize((n / 3 + (n % 3 != 0)) * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    // The third character carries the last 4 bits, followed by two zero bits.
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = '=';
  }
  return out;
}

}  // namespace lirndb_storage

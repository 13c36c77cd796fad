/*
 * Computes two independent 64-bit hashes that share the little-endian loaders below. The SipHasher
 * template folds input into four state words eight bytes at a time, keeps left-over bytes in
 * tail_, and lets finish() mix those and the length into a copy of the state. xxh3_64_early picks
 * a formula by input length and hands inputs above 240 bytes to hash_long, which runs eight
 * accumulators over 64-byte stripes. Both XXH3 paths key the input with words read from kSecret
 * and end in avalanche().
 */
#include "lirndb-core/hash.h"

#include <cstring>

namespace lirndb_core {

namespace {

// b must stay within 1 to 63: with 0, the right shift by 64 would be undefined.
inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// Goes through memcpy because p may have any alignment; callers pass arbitrary input positions and
// odd secret offsets such as 11 or 121.
inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // x86-64 is little-endian
}
inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- SipHash

template <int C, int D>
SipHasher<C, D>::SipHasher(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

// A macro, so the same round runs on the members in compress() and on local copies in finish().
// Its arguments are evaluated several times and must be plain variables.
#define LIRNDB_SIPROUND(v0, v1, v2, v3) \
  do {                                  \
    v0 += v1;                           \
    v1 = rotl(v1, 13);                  \
    v1 ^= v0;                           \
    v0 = rotl(v0, 32);                  \
    v2 += v3;                           \
    v3 = rotl(v3, 16);                  \
    v3 ^= v2;                           \
    v0 += v3;                           \
    v3 = rotl(v3, 21);                  \
    v3 ^= v0;                           \
    v2 += v1;                           \
    v1 = rotl(v1, 17);                  \
    v1 ^= v2;                           \
    v2 = rotl(v2, 32);                  \
  } while (0)

// The word enters v3 before the C rounds and v0 after them, so each message word is keyed in on
// both sides of the mixing.
template <int C, int D>
void SipHasher<C, D>::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < C; ++i) LIRNDB_SIPROUND(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

template <int C, int D>
void SipHasher<C, D>::write(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Must come before the loops below, which count n down.
  total_ += n;
  // Top up the pending partial word first.
  while (ntail_ != 0 && n != 0) {
    tail_ |= uint64_t{*p++} << (8 * ntail_);
    --n;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // Input left at this point means no partial word is pending, because the loop above stops only
  // when one of the two runs out.
  while (n >= 8) {
    compress(load64(p));
    p += 8;
    n -= 8;
  }
  for (size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
  ntail_ = n;
}

template <int C, int D>
uint64_t SipHasher<C, D>::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Only the low 8 bits of the length survive the shift, so 260 bytes contribute 4. They take the
  // top byte, which a tail of at most seven bytes leaves free.
  const uint64_t b = (total_ << 56) | tail_;
  v3 ^= b;
  for (int i = 0; i < C; ++i) LIRNDB_SIPROUND(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) LIRNDB_SIPROUND(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

#undef LIRNDB_SIPROUND

// The member definitions live in this source file, so only these two round counts link elsewhere;
// another pair needs its own line here and in the header.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

uint64_t siphash13(const void* data, size_t n) {
  SipHasher13 h;
  h.write(data, n);
  return h.finish();
}

// ------------------------------------------------------------ early XXH3

namespace {

constexpr uint64_t kP32_1 = 0x9E3779B1ULL;
constexpr uint64_t kP32_2 = 0x85EBCA77ULL;
constexpr uint64_t kP32_3 = 0xC2B2AE3DULL;
constexpr uint64_t kP64_1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kP64_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kP64_3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kP64_4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kP64_5 = 0x27D4EB2F165667C5ULL;

// The default 192-byte secret.
alignas(8) constexpr unsigned char kSecret[192] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

inline uint64_t s64(size_t o) {
  return load64(kSecret + o);
}
inline uint64_t s32(size_t o) {
  return load32(kSecret + o);
}

// Takes the full 128-bit product and xors its halves, so the high bits also reach the result. If
// either operand is 0, the result is 0 whatever the other holds.
inline uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

inline uint64_t avalanche(uint64_t h) {
  h ^= h >> 37;
  h *= kP64_3;
  h ^= h >> 32;
  return h;
}

// Reads 16 input bytes at i and 16 secret bytes at o, so i + 16 must not pass the input and o + 16
// must not pass 192.
inline uint64_t mix(const unsigned char* in, size_t i, size_t o) {
  return fold(load64(in + i) ^ s64(o), load64(in + i + 8) ^ s64(o + 8));
}

// One 64-byte stripe at input p with secret offset o; data words feed their
// own lane.
inline void accumulate_stripe(uint64_t acc[8], const unsigned char* p, size_t o) {
  for (size_t j = 0; j < 8; ++j) {
    const uint64_t d = load64(p + 8 * j);
    const uint64_t k = d ^ s64(o + 8 * j);
    // Both factors are below 2^32, so the product fits in 64 bits. Adding d itself keeps the input
    // word in the sum even when one half of k is 0.
    acc[j] += d + (k & 0xFFFFFFFFULL) * (k >> 32);
  }
}

inline void scramble(uint64_t acc[8]) {
  for (size_t j = 0; j < 8; ++j) {
    acc[j] = (acc[j] ^ (acc[j] >> 47) ^ s64(128 + 8 * j)) * kP32_1;
  }
}

uint64_t hash_long(const unsigned char* in, size_t n) {
  uint64_t acc[8] = {kP32_3, kP64_1, kP64_2, kP64_3, kP64_4, kP32_2, kP64_5, kP32_1};
  constexpr size_t kStripe = 64;
  constexpr size_t kStripesPerBlock = 16;
  constexpr size_t kBlock = kStripe * kStripesPerBlock;
  const size_t blocks = n / kBlock;
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t s = 0; s < kStripesPerBlock; ++s) {
      // The secret window slides 8 bytes per stripe: the sixteenth starts at 120 and ends at 184,
      // inside the 192-byte secret.
      accumulate_stripe(acc, in + b * kBlock + s * kStripe, 8 * s);
    }
    scramble(acc);
  }
  const size_t rest = n - blocks * kBlock;
  const size_t stripes = rest / kStripe;
  for (size_t s = 0; s < stripes; ++s) {
    accumulate_stripe(acc, in + blocks * kBlock + s * kStripe, 8 * s);
  }
  // Rereads the last 64 bytes when the length is no multiple of 64. For n = 1100, one block and
  // one stripe cover 1088 bytes, and this stripe spans 1036 to 1099, overlapping the previous one.
  // It needs n >= 64, which the caller's length split ensures.
  if (n % kStripe != 0) accumulate_stripe(acc, in + n - kStripe, 121);
  uint64_t r = static_cast<uint64_t>(n) * kP64_1;
  for (size_t i = 0; i < 4; ++i) {
    r += fold(acc[2 * i] ^ s64(11 + 16 * i), acc[2 * i + 1] ^ s64(19 + 16 * i));
  }
  return avalanche(r);
}

}  // namespace

uint64_t xxh3_64_early(const void* data, size_t n) {
  const auto* in = static_cast<const unsigned char*>(data);
  const uint64_t len = n;
  if (n == 0) return 0;
  if (n <= 3) {
    // For one byte all three reads hit in[0]; for two, the second byte is read twice. The length
    // in bits 24 and up keeps such inputs apart.
    const uint64_t w =
        uint64_t{in[0]} | (uint64_t{in[n / 2]} << 8) | (uint64_t{in[n - 1]} << 16) | (len << 24);
    return avalanche((w ^ s32(0)) * kP64_1);
  }
  if (n <= 8) {
    // The two 4-byte reads overlap below 8 bytes: for n = 5 they cover bytes 0-3 and 1-4.
    const uint64_t x = (uint64_t{load32(in)} | (uint64_t{load32(in + n - 4)} << 32)) ^ s64(0);
    const uint64_t m = len + (x ^ (x >> 51)) * kP32_1;
    return avalanche((m ^ (m >> 47)) * kP64_2);
  }
  if (n <= 16) {
    const uint64_t lo = load64(in) ^ s64(0);
    const uint64_t hi = load64(in + n - 8) ^ s64(8);
    return avalanche(len + lo + hi + fold(lo, hi));
  }
  if (n <= 128) {
    // Pairs of 16-byte reads work inward from both ends, and each further 32 bytes of length adds
    // a pair. For n = 40 the reads start at 0, 24, 16 and 8, overlapping but missing nothing.
    uint64_t acc = len * kP64_1 + mix(in, 0, 0) + mix(in, n - 16, 16);
    if (n > 32) acc += mix(in, 16, 32) + mix(in, n - 32, 48);
    if (n > 64) acc += mix(in, 32, 64) + mix(in, n - 48, 80);
    if (n > 96) acc += mix(in, 48, 96) + mix(in, n - 64, 112);
    return avalanche(acc);
  }
  if (n <= 240) {
    uint64_t acc = len * kP64_1;
    for (size_t i = 0; i < 8; ++i) acc += mix(in, 16 * i, 16 * i);
    acc = avalanche(acc);
    // Starts at the ninth chunk and reuses the secret from offset 3. For n = 200 it runs i = 8 to
    // 11, up to byte 191, and the read at n - 16 below covers the remainder.
    for (size_t i = 8; i < n / 16; ++i) acc += mix(in, 16 * i, 16 * (i - 8) + 3);
    acc += mix(in, n - 16, 119);
    return avalanche(acc);
  }
  return hash_long(in, n);
}

}  // namespace lirndb_core

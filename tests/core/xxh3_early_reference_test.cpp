// The early XXH3 against the published values of its stored form and
// against a second, plain transcription of its steps (byte-wise loads, the
// 128-bit product from 32-bit halves), for the length classes 4-16 and
// above 240, where a slip in one formula would change every cache key.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lirndb-core/hash.h"

namespace lirndb_core {
namespace {

// The default secret, as 24 little-endian words.
constexpr uint64_t kSecretWords[24] = {
    0xbe4ba423396cfeb8ULL, 0x1cad21f72c81017cULL, 0xdb979083e96dd4deULL, 0x1f67b3b7a4a44072ULL,
    0x78e5c0cc4ee679cbULL, 0x2172ffcc7dd05a82ULL, 0x8e2443f7744608b8ULL, 0x4c263a81e69035e0ULL,
    0xcb00c391bb52283cULL, 0xa32e531b8b65d088ULL, 0x4ef90da297486471ULL, 0xd8acdea946ef1938ULL,
    0x3f349ce33f76faa8ULL, 0x1d4f0bc7c7bbdcf9ULL, 0x3159b4cd4be0518aULL, 0x647378d9c97e9fc8ULL,
    0xc3ebd33483acc5eaULL, 0xeb6313faffa081c5ULL, 0x49daf0b751dd0d17ULL, 0x9e68d429265516d3ULL,
    0xfca1477d58be162bULL, 0xce31d07ad1b8f88fULL, 0x280416958f3acb45ULL, 0x7e404bbbcafbd7afULL,
};

// Byte o of the secret, taken by shifting and so independent of the host's byte order: offset 11
// is byte 3 of word 1.
uint8_t secret_byte(size_t o) {
  return static_cast<uint8_t>(kSecretWords[o / 8] >> (8 * (o % 8)));
}

// Little-endian load of n bytes, at most 8, beginning with the highest index: the bytes 01 02 give
// 0x0201.
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The same load from the secret at any byte offset; o + n may not exceed its 192 bytes.
uint64_t sec(size_t o, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | secret_byte(o + static_cast<size_t>(i));
  return v;
}

// Low XOR high half of the full product, from four 32x32 products.
uint64_t fold(uint64_t a, uint64_t b) {
  const uint64_t al = a & 0xffffffff, ah = a >> 32, bl = b & 0xffffffff, bh = b >> 32;
  const uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
  // Three terms below 2^32 cannot overflow 64 bits. The upper half of mid is the carry that goes
  // into hi.
  const uint64_t mid = (ll >> 32) + (lh & 0xffffffff) + (hl & 0xffffffff);
  const uint64_t lo = (ll & 0xffffffff) | (mid << 32);
  const uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  return lo ^ hi;
}

uint64_t avalanche(uint64_t h) {
  h ^= h >> 37;
  h *= 0x165667B19E3779F9ULL;
  return h ^ (h >> 32);
}

// Only the classes the test compares: 4-8, 9-16 and above 240.
uint64_t reference(const std::string& s) {
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  if (n >= 4 && n <= 8) {
    // The two 4-byte loads overlap below 8 bytes, so each input byte is used and nothing past the
    // end is read: n = 5 loads bytes 0-3 and 1-4.
    const uint64_t x = (le(in, 4) | le(in + n - 4, 4) << 32) ^ sec(0, 8);
    const uint64_t m = n + (x ^ (x >> 51)) * 0x9E3779B1ULL;
    return avalanche((m ^ (m >> 47)) * 0xC2B2AE3D27D4EB4FULL);
  }
  if (n >= 9 && n <= 16) {
    const uint64_t lo = le(in, 8) ^ sec(0, 8);
    const uint64_t hi = le(in + n - 8, 8) ^ sec(8, 8);
    return avalanche(n + lo + hi + fold(lo, hi));
  }
  // The lengths left out above also reach this point, so the caller must pass more than 240 bytes.
  uint64_t acc[8] = {0xC2B2AE3DULL,         0x9E3779B185EBCA87ULL, 0xC2B2AE3D27D4EB4FULL,
                     0x165667B19E3779F9ULL, 0x85EBCA77C2B2AE63ULL, 0x85EBCA77ULL,
                     0x27D4EB2F165667C5ULL, 0x9E3779B1ULL};
  auto stripe = [&](size_t p, size_t o) {
    for (size_t j = 0; j < 8; ++j) {
      const uint64_t d = le(in + p + 8 * j, 8);
      const uint64_t k = d ^ sec(o + 8 * j, 8);
      // The product is of the low and high 32-bit halves of the keyed word, so it fits in 64 bits.
      acc[j] += d + (k & 0xffffffff) * (k >> 32);
    }
  };
  size_t p = 0;
  // A block that ends exactly at the input's end is still scrambled: n = 1024 takes one round here
  // and leaves no stripe for the loop below.
  for (; p + 1024 <= n; p += 1024) {
    for (size_t s16 = 0; s16 < 16; ++s16) stripe(p + 64 * s16, 8 * s16);
    for (size_t j = 0; j < 8; ++j) {
      acc[j] = (acc[j] ^ (acc[j] >> 47) ^ sec(128 + 8 * j, 8)) * 0x9E3779B1ULL;
    }
  }
  for (size_t s16 = 0; p + 64 <= n; p += 64, ++s16) stripe(p, 8 * s16);
  // The last 64 bytes, overlapping stripes already added: n = 300 has stripes up to byte 255 and
  // this one starts at 236. A multiple of 64 has no such stripe.
  if (n % 64 != 0) stripe(n - 64, 121);
  uint64_t r = n * 0x9E3779B185EBCA87ULL;
  for (size_t i = 0; i < 4; ++i) {
    r += fold(acc[2 * i] ^ sec(11 + 16 * i, 8), acc[2 * i + 1] ^ sec(19 + 16 * i, 8));
  }
  return avalanche(r);
}

std::string bytes_from(uint64_t seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step. The top byte is taken because the low bits of such a generator
    // repeat after short periods.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    s[i] = static_cast<char>(seed >> 56);
  }
  return s;
}

TEST(Xxh3EarlyReference, StoredCacheKeyValues) {
  std::string counting(200, '\0');
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<char>(i);
  EXPECT_EQ(xxh3_64_early(""), 0u);
  EXPECT_EQ(xxh3_64_early("abc"), 0xd39eeb71bb5342e8ULL);
  EXPECT_EQ(xxh3_64_early("The quick brown fox jumps over the lazy dog"), 0x7a1331a5f5e19b65ULL);
  EXPECT_EQ(xxh3_64_early(counting), 0xd86075628129a666ULL);
}

TEST(Xxh3EarlyReference, MatchesThePlainTranscription) {
  std::vector<size_t> lengths;
  for (size_t n = 4; n <= 16; ++n) lengths.push_back(n);
  // 241 opens the long class; the others lie on and around the edges of stripes (255, 256, 1087,
  // 1088) and of 1024-byte blocks (1023 to 1025, 2048, 2049).
  for (size_t n : {241, 255, 256, 300, 1023, 1024, 1025, 1087, 1088, 2048, 2049, 5000}) {
    lengths.push_back(n);
  }
  for (size_t n : lengths) {
    for (uint64_t seed : {1, 2, 3}) {
      const std::string s = bytes_from(seed * 1000 + n, n);
      EXPECT_EQ(xxh3_64_early(s), reference(s)) << "length " << n << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace lirndb_core

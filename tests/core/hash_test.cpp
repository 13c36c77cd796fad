#include "lirndb-core/hash.h"

#include <string>

#include <gtest/gtest.h>

namespace lirndb_core {
namespace {

// Message bytes 0, 1, 2, ... as in the published SipHash vectors.
std::string counting(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

// Bytes (i*131 + 7) mod 256: crosses every length class of the early XXH3.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

TEST(SipHash, ReferenceVectorsOfTheTwoFourVariant) {
  // The rounds are shared with the 1-3 variant: the published 2-4 vectors
  // (key 00..0f) check the permutation, padding and finalization.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const struct {
    size_t n;
    uint64_t want;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL},
               {1, 0x74f839c593dc67fdULL},
               {2, 0x0d6c8009d9a94f5aULL},
               {15, 0xa129ca6149be45e5ULL}};
  for (const auto& c : cases) {
    SipHasher24 h(k0, k1);
    h.write(counting(c.n));
    EXPECT_EQ(h.finish(), c.want) << c.n;
  }
}

TEST(SipHash, OneThreeZeroKeyPinnedAndStreamingAgrees) {
  const struct {
    size_t n;
    uint64_t want;
  } cases[] = {{0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},
               {8, 0xead411e67ebe2eeaULL},  {15, 0xf30eb725bb91c9eaULL},
               {16, 0x8972188433a5c5b7ULL}, {63, 0x385d3e39e5f37359ULL}};
  for (const auto& c : cases) {
    const std::string m = counting(c.n);
    EXPECT_EQ(siphash13(m), c.want) << c.n;
    // Any split into pieces hashes as the whole message.
    for (size_t cut = 0; cut <= c.n; cut += 3) {
      SipHasher13 h;
      h.write(m.substr(0, cut));
      h.write(m.substr(cut));
      EXPECT_EQ(h.finish(), c.want) << c.n << " cut " << cut;
    }
  }
}

TEST(Xxh3Early, PinnedVectorsAcrossEveryLengthClass) {
  const struct {
    size_t n;
    uint64_t want;
  } cases[] = {
      {0, 0x0000000000000000ULL},    {1, 0xb71d295c7865c7e9ULL},    {2, 0x777096a9131e825dULL},
      {3, 0x8b93d65306b47960ULL},    {4, 0x640dfa78d9602caaULL},    {8, 0xe02bb0260ca2f426ULL},
      {9, 0x82e27d91ecbde0e3ULL},    {16, 0x808dc7f6a08e1828ULL},   {17, 0x6216c07c87bfe5d1ULL},
      {32, 0xf1baab985ecf232eULL},   {33, 0x48c3ee9be5231873ULL},   {64, 0xec9764f4fa2586fdULL},
      {65, 0x070482c3b1bc6389ULL},   {96, 0x8bf55ea9f6da04e5ULL},   {97, 0x682d0b1bfce2169dULL},
      {128, 0xb885f0d2689835e1ULL},  {129, 0xfe146eb2e99b1a68ULL},  {240, 0xddce7abbd046abf1ULL},
      {241, 0xb1e53475de84b071ULL},  {1024, 0x144aa676708da11cULL}, {1025, 0x621058c4914d5089ULL},
      {2048, 0xefa57a0132823302ULL}, {2100, 0xf65aa80ce8dc87b5ULL},
  };
  const std::string buf = patterned(2100);
  for (const auto& c : cases) EXPECT_EQ(xxh3_64_early(buf.data(), c.n), c.want) << c.n;
}

TEST(Xxh3Early, ShortInputFollowsTheEarlyFormula) {
  // One byte 'a': w = a | a<<8 | a<<16 | 1<<24, XOR the secret's first word
  // (0x396cfeb8), times the first 64-bit prime, then the avalanche.
  const uint64_t a = 'a';
  uint64_t h = ((a | a << 8 | a << 16 | uint64_t{1} << 24) ^ 0x396cfeb8ULL) * 0x9E3779B185EBCA87ULL;
  h ^= h >> 37;
  h *= 0x165667B19E3779F9ULL;
  h ^= h >> 32;
  EXPECT_EQ(xxh3_64_early("a"), h);
}

TEST(Fnv1a64, StandardValues) {
  EXPECT_EQ(fnv1a_64(""), kFnv1a64OffsetBasis);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
}

}  // namespace
}  // namespace lirndb_core

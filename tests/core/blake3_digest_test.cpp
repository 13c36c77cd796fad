// BLAKE3 digests against the output of Debian's b3sum 1.2.0 for the same
// bytes. The long inputs cover the multi-chunk paths (SIMD hash_many of 4,
// 8 and 16 chunks, and a tail chunk).
#include "lirndb-core/blake3_digest.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string hex(const lirndb_core::Blake3Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// i % 251 for i in [0, n): a pattern that does not repeat on block bounds.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(Blake3Digest, MatchesB3sum) {
  struct Case {
    std::string input;
    const char* b3sum;
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {"doc-1", "bbe61e1eafb94272f443d2c6c1724e100ce636a616efdcdc2fcbce8eae19a4d7"},
      {"h\xc3\xa9llo w\xc3\xb6rld",
       "20ac270b8b296c5183d1bb88a15dcb58ad4e42aa6919b6e67409c2d778d58f36"},
      {std::string(1025, 'a'), "c59d2e12583df14d951e757a42f1734d355c8c5b1db6b6a33ab2bfabeed40c7d"},
      {pattern(16 * 1024 + 1), "1dabe216be2578830263b049de1639f39f05a4da616b9b78c7a5e4e41662fd1f"},
      {pattern(65536), "68d647e619a930e7b1082f74f334b0c65a315725569bdc123f0ee11881717bfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(lirndb_core::blake3_digest(c.input)), c.b3sum) << "length " << c.input.size();
  }
}

}  // namespace

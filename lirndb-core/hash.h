// Non-cryptographic hashes shared by the whole tree.
//
// - siphash13: SipHash-1-3 with both key halves 0 (64-bit output). The
//   streaming SipHasher13 lets callers hash several pieces as one message
//   without building it.
// - xxh3_64_early: the 64-bit XXH3 construction with seed 0 and the default
//   192-byte secret in its early form (the empty input hashes to 0; short
//   inputs use the early formulas). Its values are stored (cache keys), so
//   they must never change; tests pin them.
// - fnv1a_64: the standard 64-bit FNV-1a.
// - splitmix64: the SplitMix64 finaliser, a bijective mix of 64 bits. Seeded
//   index builds draw from it, so its values must never change either.
//
// All functions are pure, allocation-free and accept any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lirndb_core {

// SipHash with c compression and d finalization rounds, keyed by (k0, k1).
// Incremental: write() any number of pieces, then finish() once.
template <int C, int D>
class SipHasher {
 public:
  SipHasher(uint64_t k0 = 0, uint64_t k1 = 0);
  void write(const void* data, size_t n);
  void write(std::string_view s) { write(s.data(), s.size()); }
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;   // pending bytes, little-endian, fewer than 8
  size_t ntail_ = 0;    // number of pending bytes
  uint64_t total_ = 0;  // total message length, modulo 2^64
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

uint64_t siphash13(const void* data, size_t n);
inline uint64_t siphash13(std::string_view s) {
  return siphash13(s.data(), s.size());
}

uint64_t xxh3_64_early(const void* data, size_t n);
inline uint64_t xxh3_64_early(std::string_view s) {
  return xxh3_64_early(s.data(), s.size());
}

inline constexpr uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ULL;

inline uint64_t fnv1a_64(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = kFnv1a64OffsetBasis;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnv1a64Prime;
  }
  return h;
}
inline uint64_t fnv1a_64(std::string_view s) {
  return fnv1a_64(s.data(), s.size());
}

inline uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace lirndb_core

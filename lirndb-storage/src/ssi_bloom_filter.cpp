/*
 * Sizes, fills and probes the filters. Insertion and lookup step through the same bit positions,
 * so hashing, stride and modulus must change together or inserted keys would be missed.
 */
#include "lirndb-storage/src/ssi_bloom_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lirndb-core/hash.h"

namespace lirndb_storage {

namespace {

// Upper bound on one filter's size; far above what any sizing input of this
// system asks for (64 items = 10 words), it only guards the allocation.
constexpr size_t kMaxFilterWords = size_t{1} << 24;

}  // namespace

size_t SsiBloomFilter::words_for(uint64_t expected_items) {
  const double want = std::ceil(static_cast<double>(expected_items) * 9.6);
  uint64_t bits;
  if (!(want > 0)) {
    bits = 0;
  } else if (want >= 18446744073709551616.0) {
    // A double of 2^64 or more does not fit in uint64_t, and converting it would be undefined.
    bits = std::numeric_limits<uint64_t>::max();
  } else {
    bits = static_cast<uint64_t>(want);
  }
  // Rounds up without adding 63, which could wrap at the maximum. For 64 items, 614.4 becomes 615
  // bits: 9 full words and 39 bits over, so 10 words.
  const uint64_t words = bits / 64 + (bits % 64 != 0 ? 1 : 0);
  return static_cast<size_t>(std::min<uint64_t>(words, kMaxFilterWords));
}

std::pair<uint64_t, uint64_t> SsiBloomFilter::probe_hashes(std::string_view key) {
  lirndb_core::SipHasher13 sip;
  const uint64_t len = key.size();
  unsigned char len_le[8];
  std::memcpy(len_le, &len, 8);  // x86-64: already little-endian
  sip.write(len_le, 8);
  sip.write(key);
  return {sip.finish(), lirndb_core::xxh3_64_early(key)};
}

void SsiBloomFilter::insert(std::string_view key) {
  if (!bits_) bits_.emplace(words_for(expected_items_), 0);
  const uint64_t m = uint64_t{bits_->size()} * 64;
  // Zero expected items give an empty array; returning here avoids a modulo by zero.
  if (m == 0) return;
  auto [p, h2] = probe_hashes(key);
  uint64_t* w = bits_->data();
  for (uint32_t i = 0; i < num_hashes_; ++i) {
    const uint64_t bit = p % m;
    w[bit / 64] |= uint64_t{1} << (bit % 64);
    p += h2;
  }
}

bool SsiBloomFilter::may_contain(std::string_view key) const {
  if (!bits_ || bits_->empty()) return false;
  auto [h1, h2] = probe_hashes(key);
  return may_contain_hashed(h1, h2);
}

bool SsiBloomFilter::may_contain_hashed(uint64_t h1, uint64_t h2) const {
  if (!bits_ || bits_->empty()) return false;
  const uint64_t m = uint64_t{bits_->size()} * 64;
  uint64_t p = h1;
  const uint64_t* w = bits_->data();
  for (uint32_t i = 0; i < num_hashes_; ++i) {
    const uint64_t bit = p % m;
    // One clear bit proves the key was never inserted.
    if ((w[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return false;
    p += h2;
  }
  return true;
}

bool SsiBloomFilter::intersects(const SsiBloomFilter& other) const {
  if (!bits_ || !other.bits_) return false;
  // With equal word counts a shared key sets the same bits in both filters, so false rules it out;
  // true may come from unrelated keys.
  const size_t n = std::min(bits_->size(), other.bits_->size());
  const uint64_t* a = bits_->data();
  const uint64_t* b = other.bits_->data();
  for (size_t i = 0; i < n; ++i) {
    if ((a[i] & b[i]) != 0) return true;
  }
  return false;
}

}  // namespace lirndb_storage

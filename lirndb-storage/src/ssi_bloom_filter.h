// The Bloom filters of serializability validation: a transaction's read and
// write keys, screened cheaply before the exact key sets are searched.
//
// Thread-safety: a filter is a value; concurrent reads are safe, writes
// need the owner's lock (the transaction record's or the commit section's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace lirndb_storage {

// Bloom filter over keys. The bit array is allocated, all zero, on the first
// insert: ceil(expected_items * 9.6) bits rounded up to whole 64-bit words;
// the probe modulus is words * 64. Probe i of key k is
// ((h1 + i*h2) mod 2^64) mod m with h1 = SipHash-1-3 (zero keys) over the
// little-endian u64 length of k followed by k, and h2 = the early XXH3-64 of k.
// may_contain never answers false for an inserted key.
class SsiBloomFilter {
 public:
  static constexpr uint64_t kDefaultExpectedItems = 64;
  static constexpr uint32_t kDefaultNumHashes = 7;

  SsiBloomFilter() = default;
  SsiBloomFilter(uint64_t expected_items, uint32_t num_hashes)
      : expected_items_(expected_items), num_hashes_(num_hashes) {}

  void insert(std::string_view key);
  bool may_contain(std::string_view key) const;
  // As may_contain, with the key's probe_hashes computed by the caller.
  bool may_contain_hashed(uint64_t h1, uint64_t h2) const;

  // True when both filters have a bit array and one of the first
  // min(word counts) words shares a set bit.
  bool intersects(const SsiBloomFilter& other) const;

  bool has_bits() const { return bits_.has_value(); }
  size_t word_count() const { return bits_ ? bits_->size() : 0; }
  const std::vector<uint64_t>* words() const { return bits_ ? &*bits_ : nullptr; }
  uint64_t expected_items() const { return expected_items_; }
  uint32_t num_hashes() const { return num_hashes_; }

  // (h1, h2) of the probe sequence of key.
  static std::pair<uint64_t, uint64_t> probe_hashes(std::string_view key);
  // Number of words the filter allocates for expected_items (capped).
  static size_t words_for(uint64_t expected_items);

 private:
  std::optional<std::vector<uint64_t>> bits_;
  uint64_t expected_items_ = kDefaultExpectedItems;
  uint32_t num_hashes_ = kDefaultNumHashes;
};

}  // namespace lirndb_storage

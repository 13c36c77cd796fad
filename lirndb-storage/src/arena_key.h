// The arena memtable's key: its bytes with their hash computed once, small
// keys stored inline.
//
// Thread-safety: handles and probes are values.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/hash/hash.h"

namespace lirndb_storage {

namespace detail {
struct InlineKey {
  uint8_t len = 0;
  std::array<char, 24> data{};
};
}  // namespace detail

// A key with its 64-bit FNV-1a hash computed once. Keys of up to 24 bytes are
// stored inline, longer ones in a heap buffer of their own. Equal when the
// hashes and the bytes are equal; ordered by the bytes (unsigned, a proper
// prefix first).
class ArenaKeyHandle {
 public:
  static constexpr size_t kInlineBytes = 24;

  ArenaKeyHandle() : ArenaKeyHandle(std::string_view{}) {}
  explicit ArenaKeyHandle(std::string_view key);

  std::string_view bytes() const;
  uint64_t hash() const { return hash_; }
  bool is_inline() const { return std::holds_alternative<Inline>(bytes_); }
  size_t size() const { return bytes().size(); }

  friend bool operator==(const ArenaKeyHandle& a, const ArenaKeyHandle& b) {
    return a.hash_ == b.hash_ && a.bytes() == b.bytes();
  }
  friend auto operator<=>(const ArenaKeyHandle& a, const ArenaKeyHandle& b) {
    return a.bytes() <=> b.bytes();
  }

  // For tests of hash collisions: a handle with a chosen hash.
  static ArenaKeyHandle with_hash_for_testing(std::string_view key, uint64_t hash);

 private:
  using Inline = detail::InlineKey;
  std::variant<Inline, std::vector<uint8_t>> bytes_;
  uint64_t hash_ = 0;
};

// A key to look a handle up by, without copying its bytes: the bytes and the
// handle's hash of them. Valid while the viewed bytes are.
struct ArenaKeyProbe {
  explicit ArenaKeyProbe(std::string_view key);
  std::string_view bytes;
  uint64_t hash;
};

// Feeds only the stored hash to the map's hasher.
struct ArenaKeyHandleHash {
  using is_transparent = void;
  size_t operator()(const ArenaKeyHandle& h) const { return absl::HashOf(h.hash()); }
  size_t operator()(const ArenaKeyProbe& p) const { return absl::HashOf(p.hash); }
};

// Equality of handles, and of a handle and a probe (hashes and bytes).
struct ArenaKeyHandleEq {
  using is_transparent = void;
  bool operator()(const ArenaKeyHandle& a, const ArenaKeyHandle& b) const { return a == b; }
  bool operator()(const ArenaKeyHandle& a, const ArenaKeyProbe& b) const {
    return a.hash() == b.hash && a.bytes() == b.bytes;
  }
  bool operator()(const ArenaKeyProbe& a, const ArenaKeyHandle& b) const { return (*this)(b, a); }
};

}  // namespace lirndb_storage

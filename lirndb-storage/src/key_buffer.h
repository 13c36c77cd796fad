// KeyBuffer: a key of a transaction's read or write set. Keys of up to 32
// bytes live inline; longer keys get one heap buffer of their own.
//
// KeySet is the hash set of such keys. It supports lookup by string_view
// without building a KeyBuffer. Its iteration order carries no meaning.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"

namespace lirndb_storage {

class KeyBuffer {
 public:
  static constexpr size_t kInlineBytes = 32;

  KeyBuffer() = default;
  explicit KeyBuffer(std::string_view key)
      : bytes_(reinterpret_cast<const uint8_t*>(key.data()),
               reinterpret_cast<const uint8_t*>(key.data()) + key.size()) {}

  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // True while the key lives in the inline storage.
  bool is_inline() const { return bytes_.size() <= kInlineBytes; }

  // Unsigned byte order, a proper prefix first.
  friend bool operator==(const KeyBuffer& a, const KeyBuffer& b) { return a.view() == b.view(); }
  friend auto operator<=>(const KeyBuffer& a, const KeyBuffer& b) { return a.view() <=> b.view(); }

  template <class H>
  friend H AbslHashValue(H h, const KeyBuffer& k) {
    return H::combine(std::move(h), k.view());
  }

 private:
  absl::InlinedVector<uint8_t, kInlineBytes> bytes_;
};

struct KeyBufferHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const { return absl::Hash<std::string_view>{}(k); }
  size_t operator()(const KeyBuffer& k) const { return (*this)(k.view()); }
};

struct KeyBufferEq {
  using is_transparent = void;
  static std::string_view v(std::string_view k) { return k; }
  static std::string_view v(const KeyBuffer& k) { return k.view(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return v(a) == v(b);
  }
};

using KeySet = absl::flat_hash_set<KeyBuffer, KeyBufferHash, KeyBufferEq>;

}  // namespace lirndb_storage

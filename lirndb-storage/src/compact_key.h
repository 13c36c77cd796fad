// CompactKey: a key's bytes in 24 bytes of storage. Keys of up to 23 bytes
// are held inline, so a hash-table slot holding one compares a probe's key
// without touching any other memory; longer keys get one heap buffer.
//
// Ordered by the bytes (unsigned, a proper prefix first), comparable with a
// string_view, convertible to one (valid while the key lives, and moves
// with a heap key's buffer).
//
// Thread-safety: a value; const use from many threads is safe.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lirndb_storage {

class CompactKey {
 public:
  static constexpr size_t kInlineBytes = 23;

  CompactKey() { raw_[kTagByte] = 0; }
  explicit CompactKey(std::string_view key) { assign(key); }
  CompactKey(const CompactKey& o) { assign(o.view()); }
  CompactKey(CompactKey&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.raw_[kTagByte] = 0;
  }
  CompactKey& operator=(const CompactKey& o) {
    if (this != &o) {
      CompactKey copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  CompactKey& operator=(CompactKey&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.raw_[kTagByte] = 0;
    }
    return *this;
  }
  ~CompactKey() { release(); }

  std::string_view view() const {
    const uint8_t tag = static_cast<uint8_t>(raw_[kTagByte]);
    if (tag != kHeapTag) return {raw_, tag};
    const char* p;
    size_t n;
    std::memcpy(&p, raw_, sizeof p);
    std::memcpy(&n, raw_ + sizeof p, sizeof n);
    return {p, n};
  }
  operator std::string_view() const { return view(); }  // NOLINT: a key reads as its bytes
  size_t size() const { return view().size(); }
  bool is_inline() const { return static_cast<uint8_t>(raw_[kTagByte]) != kHeapTag; }

  friend bool operator==(const CompactKey& a, const CompactKey& b) { return a.view() == b.view(); }
  friend auto operator<=>(const CompactKey& a, const CompactKey& b) {
    return a.view() <=> b.view();
  }
  friend bool operator==(const CompactKey& a, std::string_view b) { return a.view() == b; }
  friend auto operator<=>(const CompactKey& a, std::string_view b) { return a.view() <=> b; }

 private:
  static constexpr size_t kTagByte = 23;  // inline length, or kHeapTag
  static constexpr uint8_t kHeapTag = 0xff;

  void assign(std::string_view key) {
    if (key.size() <= kInlineBytes) {
      if (!key.empty()) std::memcpy(raw_, key.data(), key.size());
      raw_[kTagByte] = static_cast<char>(key.size());
      return;
    }
    char* p = new char[key.size()];
    std::memcpy(p, key.data(), key.size());
    const size_t n = key.size();
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + sizeof p, &n, sizeof n);
    raw_[kTagByte] = static_cast<char>(kHeapTag);
  }
  void release() {
    if (is_inline()) return;
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    delete[] p;
  }

  alignas(8) char raw_[24];
};

}  // namespace lirndb_storage

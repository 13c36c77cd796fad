/*
 * Runs batches of puts, deletes and gets in the caller's transaction, reading a u32 count and then
 * length-prefixed entries from one buffer. The write forms stop at the first cut-off entry or
 * failed call and return how many succeeded, leaving the transaction open for the caller to end.
 * The get form carries on past a failed lookup and answers with a status per counted key.
 */
#include "lirndb-storage/src/ffi/kv_batch.h"

#include <cstring>
#include <string_view>

#include "lirndb-storage/src/ffi/le_bytes.h"

namespace lirndb_storage::ffi {

namespace {

// A cursor over an untrusted buffer: every take checks the bytes left.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool u32(uint32_t* v) {
    if (n_ - off_ < 4) return false;
    *v = load_u32le(p_ + off_);
    off_ += 4;
    return true;
  }
  bool bytes(size_t len, std::string_view* out) {
    // off_ never exceeds n_, so the subtraction cannot wrap, whereas off_ + len could.
    if (len > n_ - off_) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p_ + off_), len);
    off_ += len;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t off_ = 0;
};

}  // namespace

uint64_t put_many(Database& db, TxnHandle txn, const uint8_t* buf, size_t len) {
  Reader r(buf, len);
  uint32_t count = 0;
  (void)r.u32(&count);
  uint64_t written = 0;
  while (written < count) {
    uint32_t klen, vlen;
    std::string_view key, value;
    // Both lengths stand ahead of the key bytes, and an entry must be read whole before anything
    // is written.
    if (!r.u32(&klen) || !r.u32(&vlen) || !r.bytes(klen, &key) || !r.bytes(vlen, &value)) break;
    if (!db.put(txn, key, value).ok()) break;
    ++written;
  }
  return written;
}

uint64_t delete_many(Database& db, TxnHandle txn, const uint8_t* buf, size_t len) {
  Reader r(buf, len);
  uint32_t count = 0;
  (void)r.u32(&count);
  uint64_t deleted = 0;
  while (deleted < count) {
    uint32_t klen;
    std::string_view key;
    if (!r.u32(&klen) || !r.bytes(klen, &key)) break;
    if (!db.delete_key(txn, key).ok()) break;
    ++deleted;
  }
  return deleted;
}

std::optional<std::string> get_many(Database& db, TxnHandle txn, const uint8_t* buf, size_t len) {
  Reader r(buf, len);
  uint32_t count = 0;
  (void)r.u32(&count);
  // Each entry needs at least its four length bytes, so a larger count cannot be genuine and is
  // refused before it sizes the reserve.
  if (count > len) return std::nullopt;
  std::string out;
  out.reserve(4 + static_cast<size_t>(count) * 10);  // count <= len: bounded by the request
  append_u32le(out, count);
  uint32_t i = 0;
  for (; i < count; ++i) {
    uint32_t klen;
    std::string_view key;
    // With count 3 and the second entry cut off, the loop leaves at i = 1 and the fill below adds
    // two status bytes.
    if (!r.u32(&klen) || !r.bytes(klen, &key)) break;
    auto v = db.get(txn, key);
    if (!v.ok() || (v->has_value() && (*v)->size() > UINT32_MAX)) {
      out += '\x02';
    } else if (!v->has_value()) {
      out += '\x01';
    } else {
      out += '\x00';
      append_u32le(out, static_cast<uint32_t>((*v)->size()));
      out += **v;
    }
  }
  // The entry that was cut off and every one after it.
  out.append(count - i, '\x02');
  return out;
}

}  // namespace lirndb_storage::ffi

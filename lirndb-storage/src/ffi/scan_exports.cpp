// lirndb_ exports of scans: byte-range and prefix iterators, their pair and
// batch readers, and the JSON path scan.
#include <memory>
#include <string_view>

#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/scan.h"
#include "lirndb.h"

namespace {

// A bound given as (pointer, length); NULL or length 0 is the empty bound.
std::string_view bound(const uint8_t* p, size_t n) {
  return p == nullptr || n == 0 ? std::string_view() : lirndb_storage::ffi::bytes_of(p, n);
}

}  // namespace

extern "C" {

LIRNDB_EXPORT ScanIterator* lirndb_scan(DatabaseHandle* db, TxnHandle txn, const uint8_t* start,
                                        size_t start_len, const uint8_t* end, size_t end_len) {
  return guarded<ScanIterator*>(nullptr, [&]() -> ScanIterator* {
    Database* d = db_of(db);
    if (d == nullptr) return nullptr;
    auto pairs = d->scan_range(txn_of(txn), bound(start, start_len), bound(end, end_len));
    if (!pairs.ok()) return nullptr;
    // The pairs are moved into the iterator, which the caller owns from here and gives back
    // through lirndb_scan_free.
    return new ScanIterator{std::move(pairs).value(), 0};
  });
}

LIRNDB_EXPORT ScanIterator* lirndb_scan_prefix(DatabaseHandle* db, TxnHandle txn,
                                               const uint8_t* prefix, size_t prefix_len) {
  return guarded<ScanIterator*>(nullptr, [&]() -> ScanIterator* {
    Database* d = db_of(db);
    if (d == nullptr) return nullptr;
    const std::string_view p = bound(prefix, prefix_len);
    // A prefix below the minimum length is refused before the engine is asked, because
    // scan_unchecked is called without any other length check here.
    if (p.size() < lirndb_storage::kMinScanPrefix) return nullptr;
    auto pairs = d->scan_unchecked(txn_of(txn), p);
    if (!pairs.ok()) return nullptr;
    // The unique_ptr owns the iterator while reserve and push_back may throw; release() gives it
    // up only once the list is complete.
    auto it = std::make_unique<ScanIterator>();
    it->pairs.reserve(pairs->size());
    for (auto& kv : *pairs) {
      // Keeps only keys that begin with the whole prefix: for "ab", the key "abc" stays while "a"
      // and "b" are dropped.
      if (kv.first.size() >= p.size() && std::string_view(kv.first).substr(0, p.size()) == p) {
        it->pairs.push_back(std::move(kv));
      }
    }
    return it.release();
  });
}

LIRNDB_EXPORT int32_t lirndb_scan_next(ScanIterator* it, uint8_t** key, size_t* key_len,
                                       uint8_t** val, size_t* val_len) {
  return guarded<int32_t>(-1, [&] {
    if (it == nullptr || key == nullptr || key_len == nullptr || val == nullptr ||
        val_len == nullptr) {
      return -1;
    }
    // The end answers 1 and leaves the four outputs unwritten, so the caller must not read or free
    // them then.
    if (it->done()) return 1;
    const lirndb_storage::KvPair& p = it->pairs[it->next];
    // Both copies are made into locals first. If the second one throws, the host's outputs and the
    // cursor are still untouched, and the next call returns the same pair.
    ReturnedOutputs buffers;
    uint8_t* k;
    size_t kl;
    uint8_t* v;
    size_t vl;
    buffers.buffer(p.first, &k, &kl);
    buffers.buffer(p.second, &v, &vl);
    buffers.hand_over();
    *key = k;
    *key_len = kl;
    *val = v;
    *val_len = vl;
    ++it->next;
    return 0;
  });
}

LIRNDB_EXPORT int32_t lirndb_scan_batch(ScanIterator* it, size_t max, uint8_t** out,
                                        size_t* out_len) {
  return guarded<int32_t>(-1, [&] {
    // A max of 0 is refused because it would pack nothing without ever reaching the done test, so
    // a host looping until 1 would never stop.
    if (it == nullptr || out == nullptr || out_len == nullptr || max == 0) return -1;
    // Packing moves the cursor; a failure to hand the buffer out puts it back.
    const size_t at = it->next;
    bool done = false;
    uint32_t count = 0;
    try {
      std::string buf = lirndb_storage::ffi::pack_scan_batch(*it, max, &done, &count);
      lirndb_storage::ffi::return_buffer(buf, out, out_len);
    } catch (...) {
      it->next = at;
      throw;
    }
    // Answers 1 only for an empty last batch. With 5 pairs and max 2 the batches hold 2, 2 and 1
    // pairs and all answer 0, the third with its done byte set; a fourth call answers 1. That call
    // still hands out a buffer holding just the 5-byte header.
    return done && count == 0 ? 1 : 0;
  });
}

LIRNDB_EXPORT void lirndb_scan_free(ScanIterator* it) {
  // Deleting a null iterator has no effect, so a failed scan's result may be passed here.
  guarded_void([&] { delete it; });
}

LIRNDB_EXPORT char* lirndb_scan_path(DatabaseHandle* db, TxnHandle txn, const char* prefix,
                                     size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || out_len == nullptr) return nullptr;
    auto p = lirndb_storage::ffi::read_text(prefix);
    if (!p) return nullptr;
    auto pairs = d->scan_path(txn_of(txn), *p);
    if (!pairs.ok()) return nullptr;
    return lirndb_storage::ffi::return_text(lirndb_storage::ffi::scan_path_json(*pairs), out_len);
  });
}

}  // extern "C"

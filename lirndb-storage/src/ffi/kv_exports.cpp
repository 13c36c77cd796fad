// lirndb_ exports of transactions and key-value calls on a host transaction.
#include <cstddef>
#include <string>

#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/kv_batch.h"
#include "lirndb.h"

// The host and this library pass TxnHandle by value, so both sides must agree on its bytes. A
// reordered, resized or added field that changes this layout stops the build here instead of
// shifting values at run time.
static_assert(sizeof(TxnHandle) == 16 && offsetof(TxnHandle, txn_id) == 0 &&
              offsetof(TxnHandle, snapshot_ts) == 8);
// status sits at offset 8, right after the 8-byte commit_ts; the rest of the 16 bytes is the third
// member, which the commit export fills with {}.
static_assert(sizeof(TxnCommitResult) == 16 && offsetof(TxnCommitResult, commit_ts) == 0 &&
              offsetof(TxnCommitResult, status) == 8);

namespace {

// Shared body of the three begin exports, which differ in the mode alone. A missing database and a
// refused begin both come back as {0, 0}, so the host has to test for that pair before using the
// handle.
TxnHandle begin_mode(DatabaseHandle* h, uint8_t mode) {
  return guarded<TxnHandle>({0, 0}, [&]() -> TxnHandle {
    Database* db = db_of(h);
    if (db == nullptr) return {0, 0};
    auto id = db->begin(mode);
    if (!id.ok()) return {0, 0};
    return lirndb_storage::ffi::host_txn(*id);
  });
}

// Shared by the byte-key and path exports, which run it inside their own guarded call. A null
// value is refused even when value_len is 0, so storing an empty value takes a non-null pointer
// with length 0.
int32_t put_bytes(DatabaseHandle* h, TxnHandle txn, std::string_view key, const uint8_t* value,
                  size_t value_len) {
  Database* db = db_of(h);
  if (db == nullptr || value == nullptr) return -1;
  return db->put(txn_of(txn), key, bytes_of(value, value_len)).ok() ? 0 : -1;
}

// Three outcomes: 0 found, 1 not found, -1 failed. The output pointers are checked before the read
// because the callback writes through them while the lookup is still running.
int32_t get_bytes(DatabaseHandle* h, TxnHandle txn, std::string_view key, uint8_t** out,
                  size_t* out_len) {
  Database* db = db_of(h);
  if (db == nullptr || out == nullptr || out_len == nullptr) return -1;
  // Copied once, straight from the memtable into the caller's buffer.
  auto found = db->get_with(txn_of(txn), key, [&](std::string_view v) {
    // The buffer handed out here belongs to the host, which gives it back through
    // lirndb_free_bytes together with the length stored in out_len.
    lirndb_storage::ffi::return_buffer(v, out, out_len);
  });
  if (!found.ok()) return -1;
  // Two layers are unpacked: ok() tells whether the read worked, and the bool inside tells whether
  // the key was there. A missing key is therefore 1, not an error.
  return *found ? 0 : 1;
}

int32_t delete_bytes(DatabaseHandle* h, TxnHandle txn, std::string_view key) {
  Database* db = db_of(h);
  if (db == nullptr) return -1;
  return db->delete_key(txn_of(txn), key).ok() ? 0 : -1;
}

}  // namespace

extern "C" {

LIRNDB_EXPORT TxnHandle lirndb_begin_txn(DatabaseHandle* db) {
  return begin_mode(db, lirndb_storage::kModeReadWrite);
}
LIRNDB_EXPORT TxnHandle lirndb_begin_read_only(DatabaseHandle* db) {
  return begin_mode(db, lirndb_storage::kModeReadOnly);
}
LIRNDB_EXPORT TxnHandle lirndb_begin_write_only(DatabaseHandle* db) {
  return begin_mode(db, lirndb_storage::kModeWriteOnly);
}

LIRNDB_EXPORT TxnCommitResult lirndb_commit(DatabaseHandle* db, TxnHandle txn) {
  // Failure is told by status -1; commit_ts is 0 then and carries no timestamp. Success sets
  // status 0 beside the timestamp from commit().
  const TxnCommitResult failed{0, -1, {}};
  return guarded<TxnCommitResult>(failed, [&]() -> TxnCommitResult {
    Database* d = db_of(db);
    if (d == nullptr) return failed;
    auto ts = d->commit(txn_of(txn));
    if (!ts.ok()) return failed;
    return TxnCommitResult{*ts, 0, {}};
  });
}

LIRNDB_EXPORT int32_t lirndb_abort(DatabaseHandle* db, TxnHandle txn) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    return d->abort(txn_of(txn)).ok() ? 0 : -1;
  });
}

LIRNDB_EXPORT int32_t lirndb_put(DatabaseHandle* db, TxnHandle txn, const uint8_t* key,
                                 size_t key_len, const uint8_t* value, size_t value_len) {
  return guarded<int32_t>(-1, [&] {
    // Checked before bytes_of makes a view of the pointer, so a null key is refused even with
    // key_len 0.
    if (key == nullptr) return -1;
    return put_bytes(db, txn, bytes_of(key, key_len), value, value_len);
  });
}

LIRNDB_EXPORT int32_t lirndb_get(DatabaseHandle* db, TxnHandle txn, const uint8_t* key,
                                 size_t key_len, uint8_t** out, size_t* out_len) {
  return guarded<int32_t>(-1, [&] {
    if (key == nullptr) return -1;
    return get_bytes(db, txn, bytes_of(key, key_len), out, out_len);
  });
}

// The result reads the other way round from lirndb_get: here 1 means present and 0 absent, while
// there 0 means found and 1 not found. -1 is failure in both.
LIRNDB_EXPORT int32_t lirndb_exists(DatabaseHandle* db, TxnHandle txn, const uint8_t* key,
                                    size_t key_len) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr || key == nullptr) return -1;
    // The lookup is the same get_with that lirndb_get uses, with a callback that ignores the
    // value, so no buffer is allocated for the host and nothing has to be freed.
    auto found = d->get_with(txn_of(txn), bytes_of(key, key_len), [](std::string_view) {});
    if (!found.ok()) return -1;
    return *found ? 1 : 0;
  });
}

LIRNDB_EXPORT int32_t lirndb_delete(DatabaseHandle* db, TxnHandle txn, const uint8_t* key,
                                    size_t key_len) {
  return guarded<int32_t>(-1, [&] {
    if (key == nullptr) return -1;
    return delete_bytes(db, txn, bytes_of(key, key_len));
  });
}

// The path text itself becomes the key, with no prefix added. Path "a/b" thus names the same entry
// as lirndb_put with the three bytes a/b, and the two families of calls can be mixed.
LIRNDB_EXPORT int32_t lirndb_put_path(DatabaseHandle* db, TxnHandle txn, const char* path,
                                      const uint8_t* value, size_t value_len) {
  return guarded<int32_t>(-1, [&] {
    if (db == nullptr || value == nullptr) return -1;
    auto p = read_text(path);
    if (!p) return -1;
    return put_bytes(db, txn, *p, value, value_len);
  });
}

LIRNDB_EXPORT int32_t lirndb_get_path(DatabaseHandle* db, TxnHandle txn, const char* path,
                                      uint8_t** out, size_t* out_len) {
  return guarded<int32_t>(-1, [&] {
    if (db == nullptr || out == nullptr || out_len == nullptr) return -1;
    auto p = read_text(path);
    if (!p) return -1;
    return get_bytes(db, txn, *p, out, out_len);
  });
}

LIRNDB_EXPORT int32_t lirndb_delete_path(DatabaseHandle* db, TxnHandle txn, const char* path) {
  return guarded<int32_t>(-1, [&] {
    if (db == nullptr) return -1;
    auto p = read_text(path);
    if (!p) return -1;
    return delete_bytes(db, txn, *p);
  });
}

LIRNDB_EXPORT int32_t lirndb_put_many(DatabaseHandle* db, TxnHandle txn, const uint8_t* buf,
                                      size_t len) {
  return guarded<int32_t>(-1, [&] {
    // put_many requires at least 4 bytes, since it reads the u32 count first; this check upholds
    // that precondition.
    Database* d = db_of(db);
    if (d == nullptr || buf == nullptr || len < 4) return -1;
    // A short count is not -1: for a list of 3 pairs whose second is cut off the result is 1, and
    // this call does not abort the transaction. The host compares the result with the count it
    // sent.
    return count_result(lirndb_storage::ffi::put_many(*d, txn_of(txn), buf, len));
  });
}

LIRNDB_EXPORT int32_t lirndb_delete_many(DatabaseHandle* db, TxnHandle txn, const uint8_t* buf,
                                         size_t len) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr || buf == nullptr || len < 4) return -1;
    return count_result(lirndb_storage::ffi::delete_many(*d, txn_of(txn), buf, len));
  });
}

LIRNDB_EXPORT int32_t lirndb_get_many(DatabaseHandle* db, TxnHandle txn, const uint8_t* buf,
                                      size_t len, uint8_t** out, size_t* out_len) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr || buf == nullptr || out == nullptr || out_len == nullptr || len < 4) {
      return -1;
    }
    auto reply = lirndb_storage::ffi::get_many(*d, txn_of(txn), buf, len);
    // A refused list fails as a whole, whereas a key that is missing or unreadable is marked by
    // its status byte in the reply. A return of 0 thus does not mean that the keys were found.
    if (!reply) return -1;
    lirndb_storage::ffi::return_buffer(*reply, out, out_len);
    return 0;
  });
}

}  // extern "C"

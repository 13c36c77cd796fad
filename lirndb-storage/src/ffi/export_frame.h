// The frame every lirndb_ export is built on: the handle cell, reading the
// host's arguments, the fault boundary, and memory handed to the host.
//
// Shape of an export: check the pointers it needs (NULL -> failure value,
// nothing counted), read its texts (invalid UTF-8 -> failure value), run the
// body inside guarded() with the export's fault value, and map an error
// value of the engine onto the failure value (its text is dropped).
//
// Thread-safety: the helpers here keep no state; a DatabaseHandle may be
// used by any number of threads (the Database guards itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lirndb-storage/src/database.h"
#include "lirndb.h"

// The heap cell behind a DatabaseHandle*: exactly one reference to the
// database. Calls copy nothing out of it; lirndb_close drops the reference
// and frees the cell.
struct DatabaseHandle {
  std::shared_ptr<lirndb_storage::Database> db;
};

namespace lirndb_storage::ffi {

// Runs `body` and returns its result, or `fault` when it throws. Nothing
// thrown inside an export may reach the host.
template <class R, class F>
R guarded(R fault, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fault;
  }
}

template <class F>
void guarded_void(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// The handle's database; null for a null handle.
inline Database* db_of(DatabaseHandle* h) {
  return h == nullptr ? nullptr : h->db.get();
}

// The engine's view of a host transaction (only txn_id is read).
inline lirndb_storage::TxnHandle txn_of(::TxnHandle t) {
  return {t.txn_id, t.snapshot_ts};
}
inline ::TxnHandle host_txn(uint64_t id) {
  return ::TxnHandle{id, id};
}

// The bytes of a NUL-terminated text up to its NUL, when `s` is not null and
// they are valid UTF-8; nullopt otherwise.
std::optional<std::string_view> read_text(const char* s);

// The bytes of a (pointer, length) argument. The pointer must not be null.
inline std::string_view bytes_of(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// A heap copy of `text` plus a NUL, for the host to free with
// lirndb_free_string; its length (without the NUL) goes to *out_len when
// out_len is not null. Null, with *out_len untouched, when the text holds a
// NUL byte (the host could not tell where it ends).
char* return_text(std::string_view text, size_t* out_len);

// Hands `bytes` to the host as a buffer of exactly that length, freed with
// lirndb_free_bytes(ptr, len). Length 0 gives a non-null placeholder that
// owns no memory.
void return_buffer(std::string_view bytes, uint8_t** out, size_t* out_len);

// A count as an int32 result; counts past INT32_MAX are reported as
// INT32_MAX so they never read as -1 or wrap to a small number.
inline int32_t count_result(uint64_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(n > kMax ? kMax : n);
}

}  // namespace lirndb_storage::ffi

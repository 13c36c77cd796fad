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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lirndb-core/ffi_boundary.h"
#include "lirndb-storage/src/database.h"
#include "lirndb.h"

// The heap cell behind a DatabaseHandle*: exactly one reference to the
// database. Calls copy nothing out of it; lirndb_close drops the reference
// and frees the cell.
struct DatabaseHandle {
  std::shared_ptr<lirndb_storage::Database> db;
};

namespace lirndb_storage::ffi {

// The boundary shared with the index's exports: the fault boundary, the
// count result and memory handed to the host (returned texts are freed with
// lirndb_free_string, buffers with lirndb_free_bytes(ptr, len)).
using lirndb_core::ffi::checked_mul;
using lirndb_core::ffi::count_result;
using lirndb_core::ffi::FloatInput;
using lirndb_core::ffi::guarded;
using lirndb_core::ffi::guarded_void;
using lirndb_core::ffi::return_array;
using lirndb_core::ffi::return_buffer;
using lirndb_core::ffi::return_text;
using lirndb_core::ffi::ReturnedOutputs;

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

}  // namespace lirndb_storage::ffi

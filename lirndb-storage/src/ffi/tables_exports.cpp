// lirndb_ exports of tables, SQL and settings.
#include <cstddef>
#include <cstdint>
#include <new>

#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/tables.h"
#include "lirndb.h"

namespace {
// The failure value of the two uint8 getters for a rejected argument, a
// transaction that could not begin, a failed read and memory running out
// (0 is a setting, so it must not stand for a read that did not happen);
// after any other fault they answer 0.
constexpr uint8_t kRejected = 255;

template <class F>
uint8_t rejected_without_memory(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kRejected;
  }
}
}  // namespace

extern "C" {

LIRNDB_EXPORT char* lirndb_execute_sql(DatabaseHandle* db, TxnHandle txn, const char* sql,
                                       size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || out_len == nullptr || !read_text(sql)) return nullptr;
    auto toon = lirndb_storage::ffi::execute_sql(*d, txn_of(txn));
    if (!toon.ok()) return nullptr;
    return return_text(*toon, out_len);
  });
}

LIRNDB_EXPORT char* lirndb_list_tables(DatabaseHandle* db, size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    if (d == nullptr || out_len == nullptr) return nullptr;
    return return_text(lirndb_storage::ffi::list_tables_json(*d), out_len);
  });
}

LIRNDB_EXPORT char* lirndb_get_table_schema(DatabaseHandle* db, const char* table,
                                            size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    Database* d = db_of(db);
    auto name = read_text(table);
    if (d == nullptr || out_len == nullptr || !name) return nullptr;
    auto json = lirndb_storage::ffi::table_schema_json(*d, *name);
    if (!json) return nullptr;
    return return_text(*json, out_len);
  });
}

LIRNDB_EXPORT int32_t lirndb_set_table_index_policy(DatabaseHandle* db, const char* table,
                                                    uint8_t policy) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    auto name = read_text(table);
    if (d == nullptr || !name) return -1;  // the name is checked before the policy
    return lirndb_storage::ffi::set_table_index_policy(*d, *name, policy) ? 0 : -2;
  });
}

LIRNDB_EXPORT uint8_t lirndb_get_table_index_policy(DatabaseHandle* db, const char* table) {
  return guarded<uint8_t>(0, [&] {
    Database* d = db_of(db);
    auto name = read_text(table);
    if (d == nullptr || !name) return kRejected;
    return rejected_without_memory(
        [&] { return lirndb_storage::ffi::table_index_policy(*d, *name); });
  });
}

LIRNDB_EXPORT int32_t lirndb_set_compression(DatabaseHandle* db, uint8_t value) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return -1;
    return lirndb_storage::ffi::set_compression(*d, value).ok() ? 0 : -1;
  });
}

LIRNDB_EXPORT uint8_t lirndb_get_compression(DatabaseHandle* db) {
  return guarded<uint8_t>(0, [&] {
    Database* d = db_of(db);
    if (d == nullptr) return kRejected;
    return rejected_without_memory([&] {
      const auto read = lirndb_storage::ffi::get_compression(*d);
      return read.read ? read.value : kRejected;
    });
  });
}

}  // extern "C"

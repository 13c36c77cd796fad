// The batch wire formats of the database interface from arbitrary bytes:
// each input is given, in one transaction that is then aborted, to
// lirndb_put_many, lirndb_get_many and lirndb_delete_many in turn, and the
// reply of get_many is checked against its own count.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lirndb.h"

namespace {

DatabaseHandle* fuzz_db() {
  static DatabaseHandle* db = [] {
    std::string dir =
        (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm")
                                             : std::filesystem::temp_directory_path().string()) +
        "/lirndb-fuzz-kv-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    DatabaseHandle* h = lirndb_open(dir.c_str());
    if (h == nullptr) std::abort();
    static std::string to_remove = dir;
    std::atexit([] {
      lirndb_close(db);
      std::error_code ec;
      std::filesystem::remove_all(to_remove, ec);
    });
    return h;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DatabaseHandle* db = fuzz_db();
  TxnHandle t = lirndb_begin_txn(db);
  const int32_t put = lirndb_put_many(db, t, data, size);
  if ((size < 4) != (put == -1)) std::abort();
  uint8_t* out = nullptr;
  size_t len = 0;
  if (lirndb_get_many(db, t, data, size, &out, &len) == 0) {
    // The reply holds its count and exactly that many entries.
    if (len < 4) std::abort();
    const uint32_t count =
        out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
    size_t off = 4;
    for (uint32_t i = 0; i < count; ++i) {
      if (off >= len) std::abort();
      const uint8_t status = out[off++];
      if (status == 0) {
        if (len - off < 4) std::abort();
        const uint32_t n = out[off] | out[off + 1] << 8 | out[off + 2] << 16 |
                           static_cast<uint32_t>(out[off + 3]) << 24;
        off += 4;
        if (len - off < n) std::abort();
        off += n;
      } else if (status > 2) {
        std::abort();
      }
    }
    if (off != len) std::abort();
    lirndb_free_bytes(out, len);
  }
  (void)lirndb_delete_many(db, t, data, size);
  (void)lirndb_abort(db, t);
  return 0;
}

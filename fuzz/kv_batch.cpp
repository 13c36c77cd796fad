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

// One database per 4096 inputs: the memtable keeps what every input wrote
// (aborted writes included) until a gc, so a long run starts afresh now and
// then instead of growing without bound.
class FuzzDb {
 public:
  ~FuzzDb() { drop(); }
  DatabaseHandle* get() {
    if (db_ != nullptr && ++uses_ % 4096 == 0) drop();
    if (db_ == nullptr) open();
    return db_;
  }

 private:
  void open() {
    const std::string base = std::filesystem::exists("/dev/shm")
                                 ? std::string("/dev/shm")
                                 : std::filesystem::temp_directory_path().string();
    dir_ = base + "/lirndb-fuzz-kv-XXXXXX";
    if (::mkdtemp(dir_.data()) == nullptr) std::abort();
    db_ = lirndb_open(dir_.c_str());
    if (db_ == nullptr) std::abort();
  }
  void drop() {
    if (db_ == nullptr) return;
    lirndb_close(db_);
    db_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  DatabaseHandle* db_ = nullptr;
  std::string dir_;
  uint64_t uses_ = 0;
};

FuzzDb fuzz_db;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DatabaseHandle* db = fuzz_db.get();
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

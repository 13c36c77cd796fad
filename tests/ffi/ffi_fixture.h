// A database opened through the C interface in a scratch directory, with
// helpers to build wire buffers and to look at the counters behind the
// handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lirndb-storage/src/ffi/export_frame.h"
#include "lirndb.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_test {

inline const uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

inline void append_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// u32 count, then the pieces as given (callers append entries by hand).
inline std::string with_count(uint32_t count, std::string_view rest = {}) {
  std::string out;
  append_u32(out, count);
  out += rest;
  return out;
}

inline std::string put_entry(std::string_view k, std::string_view v) {
  std::string out;
  append_u32(out, static_cast<uint32_t>(k.size()));
  append_u32(out, static_cast<uint32_t>(v.size()));
  out += k;
  out += v;
  return out;
}

inline std::string key_entry(std::string_view k) {
  std::string out;
  append_u32(out, static_cast<uint32_t>(k.size()));
  out += k;
  return out;
}

// A returned buffer as a string, released with the library's call.
inline std::string take_bytes(uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  lirndb_free_bytes(p, n);
  return s;
}

// A returned text as a string, released with the library's call; "" (and
// a test failure) for NULL.
inline std::string take_text(char* p) {
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return {};
  std::string s(p);
  lirndb_free_string(p);
  return s;
}

// Every committed (key, value) pair, read in a read-only transaction of its
// own through a full scan.
inline std::map<std::string, std::string> read_all(DatabaseHandle* db) {
  TxnHandle t = lirndb_begin_read_only(db);
  ScanIterator* it = lirndb_scan(db, t, nullptr, 0, nullptr, 0);
  EXPECT_NE(it, nullptr);
  std::map<std::string, std::string> out;
  uint8_t *k, *v;
  size_t kl, vl;
  while (it != nullptr && lirndb_scan_next(it, &k, &kl, &v, &vl) == 0) {
    std::string key = take_bytes(k, kl);
    out[key] = take_bytes(v, vl);
  }
  lirndb_scan_free(it);
  EXPECT_EQ(lirndb_commit(db, t).status, 0);
  return out;
}

class FfiDb : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  void open() {
    db_ = lirndb_open(dir_.path().c_str());
    ASSERT_NE(db_, nullptr);
  }
  void close() {
    lirndb_close(db_);
    db_ = nullptr;
  }
  void reopen() {
    close();
    open();
  }

  lirndb_storage::UsageCounters& counters() { return db_->db->counters(); }
  std::filesystem::path wal() const { return dir_.path() / "wal.log"; }

  // Commits key -> value in a transaction of its own.
  void put_committed(std::string_view k, std::string_view v) {
    TxnHandle t = lirndb_begin_txn(db_);
    ASSERT_EQ(lirndb_put(db_, t, bytes(k), k.size(), bytes(v), v.size()), 0);
    ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  }

  // The committed value of a key, read in a transaction of its own.
  std::optional<std::string> stored(std::string_view key) {
    TxnHandle t = lirndb_begin_read_only(db_);
    uint8_t* v = nullptr;
    size_t n = 0;
    const int32_t rc = lirndb_get(db_, t, bytes(key), key.size(), &v, &n);
    EXPECT_EQ(lirndb_commit(db_, t).status, 0);
    if (rc != 0) return std::nullopt;
    return take_bytes(v, n);
  }

  ScratchDir dir_;
  DatabaseHandle* db_ = nullptr;
};

}  // namespace lirndb_test

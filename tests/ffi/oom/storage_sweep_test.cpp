// The storage calls with their allocations failing: each call's failure
// value or its success, its effect exactly when it succeeded, the handle
// going on, a reopen finding every commit, another process's commits seen.
#include <gtest/gtest.h>

#include "ffi/oom/kv_fixture.h"
#include "ffi/oom/sweep.h"

namespace lirndb_test::oom {
namespace {

// A put of a new key inside an open transaction, then (unarmed) its commit.
class PutCase : public Case {
 public:
  bool prepare(const std::string& dir, std::string* why) override {
    dir_ = dir;
    db_ = open_fixture(dir, false);
    if (db_ != nullptr) txn_ = lirndb_begin_txn(db_);
    if (txn_.txn_id == 0) *why = "the fixture's open or begin failed";
    return txn_.txn_id != 0;
  }
  bool call() override {
    return lirndb_put(db_, txn_, bytes(key_), key_.size(), bytes(value_), value_.size()) == 0;
  }
  std::string check(bool succeeded) override {
    if (lirndb_commit(db_, txn_).status != 0) return "the transaction's commit failed";
    std::string got;
    const int rc = read_one(db_, key_, &got);
    if (succeeded && rc != 0) return "the put succeeded but its commit left no value";
    if (!succeeded && rc != 1) return "the put failed but its key is there";
    std::string e = handle_works(db_);
    if (!e.empty()) return e;
    lirndb_close(db_);
    auto expected = fixture_pairs();
    if (succeeded) expected.emplace_back(key_, value_);
    return reopen_holds(dir_, false, expected);
  }

 private:
  std::string dir_;
  DatabaseHandle* db_ = nullptr;
  TxnHandle txn_{};
  const std::string key_ = "new-key";
  const std::string value_ = "new-value";
};

// A read-only begin of a multi-process handle while another process's
// commits wait to be read: the begin either fails or sees them all, and a
// begin after it sees them all in any case.
class BeginBesideAnotherProcessCase : public Case {
 public:
  static constexpr int kPending = 3;
  bool prepare(const std::string& dir, std::string* why) override {
    dir_ = dir;
    db_ = open_fixture(dir, true);
    const bool ok = db_ != nullptr && commit_from_another_process(dir, kPending);
    if (!ok) *why = "the fixture's open or the other process's commits failed";
    return ok;
  }
  bool call() override {
    txn_ = lirndb_begin_read_only(db_);
    return txn_.txn_id != 0;
  }
  std::string check(bool succeeded) override {
    if (succeeded) {
      for (const auto& [k, v] : other_process_pairs(kPending)) {
        uint8_t* out = nullptr;
        size_t len = 0;
        if (lirndb_get(db_, txn_, bytes(k), k.size(), &out, &len) != 0) {
          return "the begun transaction misses " + k;
        }
        lirndb_free_bytes(out, len);
      }
      (void)lirndb_abort(db_, txn_);
    }
    std::string e = expect_values(db_, other_process_pairs(kPending), "a later begin");
    if (!e.empty()) return e;
    e = handle_works(db_);
    if (!e.empty()) return e;
    lirndb_close(db_);
    auto expected = fixture_pairs();
    for (auto& p : other_process_pairs(kPending)) expected.push_back(p);
    return reopen_holds(dir_, true, expected);
  }

 private:
  std::string dir_;
  DatabaseHandle* db_ = nullptr;
  TxnHandle txn_{};
};

template <class C>
CaseFactory factory() {
  return [] { return std::make_unique<C>(); };
}

TEST(StorageOutOfMemory, DISABLED_Put) {
  expect_sound("lirndb_put", factory<PutCase>());
}

TEST(StorageOutOfMemory, DISABLED_BeginReadOnlyBesideAnotherProcess) {
  expect_sound("lirndb_begin_read_only (another process's commits pending)",
               factory<BeginBesideAnotherProcessCase>());
}

}  // namespace
}  // namespace lirndb_test::oom

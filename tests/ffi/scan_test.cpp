// Scans through the exports: range and prefix bounds, the batch format's
// sequences, and the path scan's JSON text.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/ffi_fixture.h"

namespace lirndb_test {
namespace {

using Scans = FfiDb;

// Drains and frees the iterator, so the caller must not use it again. Any nonzero code from
// lirndb_scan_next ends the loop, which means a failed step looks the same here as the end of the
// scan.
std::vector<std::string> drain_keys(ScanIterator* it) {
  std::vector<std::string> keys;
  uint8_t *k, *v;
  size_t kl, vl;
  while (lirndb_scan_next(it, &k, &kl, &v, &vl) == 0) {
    keys.push_back(take_bytes(k, kl));
    lirndb_free_bytes(v, vl);
  }
  lirndb_scan_free(it);
  return keys;
}

TEST_F(Scans, RangeAndPrefixBounds) {
  for (const char* k : {"a", "b", "c", "d", "pa1", "pa2", "pb1"}) put_committed(k, "v");
  TxnHandle t = lirndb_begin_read_only(db_);
  using V = std::vector<std::string>;
  // The end bound is exclusive: b to d yields b and c, without d itself.
  EXPECT_EQ(drain_keys(lirndb_scan(db_, t, bytes("b"), 1, bytes("d"), 1)), (V{"b", "c"}));
  EXPECT_EQ(drain_keys(lirndb_scan(db_, t, nullptr, 0, nullptr, 0)).size(), 7u);
  EXPECT_EQ(drain_keys(lirndb_scan(db_, t, bytes("d"), 1, bytes("b"), 1)), V{});
  EXPECT_EQ(drain_keys(lirndb_scan_prefix(db_, t, bytes("pa"), 2)), (V{"pa1", "pa2"}));
  // A one-byte prefix is refused with null, not answered with an empty iterator, although three
  // stored keys start with p.
  EXPECT_EQ(lirndb_scan_prefix(db_, t, bytes("p"), 1), nullptr);
  EXPECT_EQ(lirndb_scan(db_, TxnHandle{999, 999}, nullptr, 0, nullptr, 0), nullptr);

  // The iterator holds copies: it outlives its transaction and later writes.
  ScanIterator* it = lirndb_scan_prefix(db_, t, bytes("pb"), 2);
  ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  put_committed("pb2", "v");
  // pb2 matches the prefix but was committed after the iterator was made, so it must not show up.
  EXPECT_EQ(drain_keys(it), V{"pb1"});
}

struct Batch {
  int32_t rc;
  uint32_t count;
  uint8_t done;
};

// Makes exactly `calls` calls, going on after done is set, so a test can also see what a call past
// the end returns. Each buffer must hold at least five bytes, even when rc is 1: a little-endian
// 32-bit count, then the done byte. Bytes 2, 0, 0, 0, 1 read as count 2, done 1. Frees the
// iterator.
std::vector<Batch> batches(ScanIterator* it, size_t max, int calls) {
  std::vector<Batch> out;
  for (int i = 0; i < calls; ++i) {
    uint8_t* buf;
    size_t len;
    int32_t rc = lirndb_scan_batch(it, max, &buf, &len);
    std::string b = take_bytes(buf, len);
    Batch r{rc, 0, 0};
    // The inner cast to uint8_t matters where char is signed: a byte of 0x80 or more would
    // otherwise widen with its high bits set and spoil the count.
    for (int j = 0; j < 4; ++j)
      r.count |= static_cast<uint32_t>(static_cast<uint8_t>(b[j])) << (8 * j);
    r.done = static_cast<uint8_t>(b[4]);
    out.push_back(r);
  }
  lirndb_scan_free(it);
  return out;
}

TEST_F(Scans, BatchSequencesReportDoneOnlyWhenTheIteratorRanOut) {
  for (const char* k : {"sx1", "sx2", "sx3"}) put_committed(k, "value");
  TxnHandle t = lirndb_begin_read_only(db_);
  auto three = batches(lirndb_scan_prefix(db_, t, bytes("sx"), 2), 2, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(three[0].rc == 0 && three[0].count == 2 && three[0].done == 0);
  // One key is left for a batch of up to two, so this call meets the end itself and reports done
  // along with its data.
  EXPECT_TRUE(three[1].rc == 0 && three[1].count == 1 && three[1].done == 1);
  EXPECT_TRUE(three[2].rc == 1 && three[2].count == 0 && three[2].done == 1);

  // The exclusive end leaves sx1 and sx2, exactly one full batch. Filling it does not reveal the
  // end, so done stays 0 and only the next, empty call reports it.
  auto two = batches(lirndb_scan(db_, t, bytes("sx1"), 3, bytes("sx3"), 3), 2, 2);
  EXPECT_TRUE(two[0].rc == 0 && two[0].count == 2 && two[0].done == 0);
  EXPECT_TRUE(two[1].rc == 1 && two[1].count == 0 && two[1].done == 1);

  // The buffer grows with what it packs: the largest max is no overflow.
  auto all = batches(lirndb_scan(db_, t, nullptr, 0, nullptr, 0), SIZE_MAX, 1);
  EXPECT_TRUE(all[0].rc == 0 && all[0].count == 3 && all[0].done == 1);

  ScanIterator* it = lirndb_scan(db_, t, nullptr, 0, nullptr, 0);
  // Null and 77 are markers: a refused max of 0 must leave both outputs as they were.
  uint8_t* untouched = nullptr;
  size_t len = 77;
  EXPECT_EQ(lirndb_scan_batch(it, 0, &untouched, &len), -1);
  EXPECT_TRUE(untouched == nullptr && len == 77);
  lirndb_scan_free(it);
}

TEST_F(Scans, PathScanIsValidJsonAndRoundTripsTheText) {
  const std::string keys[] = {"pq/quote\"", "pq/back\\slash", "pq/new\nline", "pq/tab\t\x01"};
  // The last value needs its explicit length, since construction from a plain C string would stop
  // at the zero byte and store only "a".
  const std::string values[] = {"v\"1", "\\", "line1\nline2\r", std::string("a\0b", 3)};
  for (int i = 0; i < 4; ++i) put_committed(keys[i], values[i]);
  put_committed("pq/bad",
                "x\xff"
                "y");
  put_committed("pq/\xc3", "key is not UTF-8");  // left out

  TxnHandle t = lirndb_begin_read_only(db_);
  size_t len = 0;
  char* text = lirndb_scan_path(db_, t, "pq/", &len);
  ASSERT_NE(text, nullptr);
  std::string s(text, len);
  lirndb_free_string(text);
  auto j = nlohmann::json::parse(s);
  ASSERT_TRUE(j.is_array());
  std::map<std::string, std::string> got;
  for (const auto& o : j) got[o.at("path").get<std::string>()] = o.at("value").get<std::string>();
  // Four escaped pairs plus pq/bad. The size is checked before the lookups below because
  // operator[] adds an entry for a missing key.
  EXPECT_EQ(got.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[keys[i]], values[i]) << i;
  // The invalid byte 0xff comes back as U+FFFD, whose UTF-8 form is ef bf bd: a bad value is
  // repaired, while a bad key drops its entry.
  EXPECT_EQ(got["pq/bad"], "x\xef\xbf\xbdy");

  const uint64_t queries = counters().queries_executed;
  EXPECT_EQ(lirndb_scan_path(db_, t, "p", &len), nullptr);
  EXPECT_EQ(counters().queries_executed, queries + 1) << "a refused prefix still counts";
  text = lirndb_scan_path(db_, t, "zz", &len);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "[]");
  EXPECT_EQ(len, 2u);
  lirndb_free_string(text);
}

}  // namespace
}  // namespace lirndb_test

// The export frame: returned memory, the JSON escaper, and the implicit
// transaction's two forms with the counters they move.
#include <string>

#include <gtest/gtest.h>

#include "ffi/ffi_fixture.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"
#include "lirndb-storage/src/ffi/json_text.h"

namespace lirndb_test {
namespace {

using lirndb_core::LirnDBError;
using lirndb_core::Status;
using lirndb_storage::ffi::ImplicitTxn;

// The bytes 0x7f and 0xff pass through as they are, so the escaper neither checks for UTF-8 nor
// spells such bytes out. The case with a NUL byte is built with its length, 3, because a plain
// literal would be cut at its first byte.
TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytesOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/text é ✓", "plain/text é ✓"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f\xff", "\x7f\xff"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lirndb_storage::ffi::json_escape(c.in), c.out);
}

// A caller's text may hold the markers of the template itself; the reader
// still takes the generated tail from the end.
TEST(RecordTemplate, GeneratedTailIsFoundAtItsLastOccurrence) {
  using lirndb_storage::ffi::after_head;
  using lirndb_storage::ffi::split_last;
  // Both the caller's props and the record itself hold the marker ,"at":. Past the head the rest
  // is {"y":1,"at":7},"at":42}; a split at the first marker would end the props at {"y":1, while
  // the split at the last keeps them whole and leaves 42}.
  const std::string text = R"({"id":"a","props":{"y":1,"at":7},"at":42})";
  auto rest = after_head(text, R"({"id":"a","props":)");
  ASSERT_TRUE(rest);
  auto tail = split_last(*rest, R"(,"at":)");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->before, R"({"y":1,"at":7})");
  EXPECT_EQ(tail->after, "42}");
  EXPECT_FALSE(after_head(text, R"({"id":"b")"));
  EXPECT_FALSE(split_last("no marker", ",\"at\":"));
}

TEST(ReturnedMemory, EmptyBuffersAndTextsWithNulByte) {
  uint8_t* p = nullptr;
  // Starts at 9 so that the check below proves the length of an empty buffer is written.
  size_t n = 9;
  lirndb_storage::ffi::return_buffer("", &p, &n);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(n, 0u);
  lirndb_free_bytes(p, 0);  // the placeholder owns nothing
  lirndb_free_bytes(nullptr, 5);
  size_t len = 3;
  // A C string ends at its first NUL, so a host would read only "a"; the text is refused with NULL
  // instead of being cut short.
  EXPECT_EQ(lirndb_storage::ffi::return_text(std::string("a\0b", 3), &len), nullptr);
  EXPECT_EQ(len, 3u);
  char* t = lirndb_storage::ffi::return_text("abc", &len);
  EXPECT_STREQ(t, "abc");
  EXPECT_EQ(len, 3u);
  lirndb_free_string(t);
  lirndb_free_string(nullptr);
}

using ImplicitTxns = FfiDb;

TEST_F(ImplicitTxns, WriteFormAbortsAtTheFirstFailedWriteAndLeavesNoTrace) {
  auto& db = *db_->db;
  TxnHandle holder = lirndb_begin_txn(db_);
  ASSERT_EQ(lirndb_put(db_, holder, bytes("held"), 4, bytes("x"), 1), 0);
  // Read after the holder has begun, so the + 1 below counts just the transaction of run_write.
  const auto started = counters().transactions_started.load();
  // The macro leaves the body at the conflict, so "never" is not tried; the failed status makes
  // run_write abort, which takes back "first" although that put succeeded.
  Status s = lirndb_storage::ffi::run_write(db, [](ImplicitTxn& txn) -> Status {
    LIRNDB_RETURN_IF_ERROR(txn.put("first", "1"));
    LIRNDB_RETURN_IF_ERROR(txn.put("held", "2"));  // conflicts with the holder
    return txn.put("never", "3");
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(counters().transactions_started, started + 1);
  EXPECT_EQ(counters().transactions_aborted, 1u);
  EXPECT_EQ(counters().transactions_committed, 0u);
  ASSERT_EQ(lirndb_abort(db_, holder), 0);

  ASSERT_TRUE(lirndb_storage::ffi::run_write(db, [](ImplicitTxn& txn) {
                return txn.put("second", "2");
              }).ok());
  EXPECT_EQ(counters().transactions_committed, 1u);
  // A new handle reads what the directory holds, not what the old one had in memory.
  reopen();
  TxnHandle r = lirndb_begin_read_only(db_);
  EXPECT_EQ(lirndb_exists(db_, r, bytes("first"), 5), 0);
  EXPECT_EQ(lirndb_exists(db_, r, bytes("second"), 6), 1);
}

TEST_F(ImplicitTxns, ReadFormCommitsAndAFaultAbortsWhatWasWritten) {
  put_committed("k", "v");
  auto& db = *db_->db;
  auto v = lirndb_storage::ffi::run_read(db, [](ImplicitTxn& txn) { return txn.get("k"); });
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(**v, "v");
  // One commit comes from put_committed and one from run_read: a read ends with a commit too.
  EXPECT_EQ(counters().transactions_committed, 2u);

  // A body that throws: the transaction is aborted on the way out.
  EXPECT_THROW(lirndb_storage::ffi::run_write(db,
                                              [](ImplicitTxn& txn) -> Status {
                                                (void)txn.put("thrown", "1");
                                                throw std::runtime_error("fault");
                                              }),
               std::runtime_error);
  EXPECT_EQ(counters().transactions_aborted, 1u);
  TxnHandle r = lirndb_begin_read_only(db_);
  EXPECT_EQ(lirndb_exists(db_, r, bytes("thrown"), 6), 0);
}

}  // namespace
}  // namespace lirndb_test

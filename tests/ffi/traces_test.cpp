// Trace spans: ids, records, ends with their statuses and durations, and
// names that hold the record's own markers.
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/ffi_fixture.h"
#include "lirndb-storage/src/ffi/traces.h"
#include "lirndb-storage/src/ffi/wall_clock.h"

namespace lirndb_test {
namespace {

namespace ffi = lirndb_storage::ffi;

// `prefix` followed by exactly 16 lowercase hex digits.
bool is_id(const std::string& s, std::string_view prefix) {
  // The exact size is checked first, so that compare sees a whole prefix and what remains is 16
  // characters.
  if (s.size() != prefix.size() + 16 || s.compare(0, prefix.size(), prefix) != 0) return false;
  // The search starts behind the prefix, whose own letters, such as the t in "trace_", are not hex
  // digits.
  return s.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Takes over a string handed out by the library: copies it, then frees it. The pointer must not be
// null or used again.
std::string take(char* s) {
  std::string out(s);
  lirndb_free_string(s);
  return out;
}

class TracesTest : public FfiDb {
 protected:
  // A missing record reads as "", which the JSON parser rejects with an exception, so the test
  // fails there. Where missing and empty must differ, the tests call stored directly.
  std::string record(std::string_view k) { return stored(k).value_or(""); }
  std::string span(const std::string& trace, const std::string& span_id) {
    return record("_traces/" + trace + "/spans/" + span_id);
  }
};

TEST_F(TracesTest, TraceStartWritesTheTraceAndItsRootSpanWithFreshIds) {
  std::set<std::string> ids;
  std::string trace, root;
  const uint64_t before = *ffi::unix_micros();
  // Two rounds are needed to see that a second start does not repeat the ids of the first.
  for (int i = 0; i < 2; ++i) {
    char *t = nullptr, *r = nullptr;
    ASSERT_EQ(lirndb_trace_start(db_, "job", &t, &r), 0);
    trace = take(t);
    root = take(r);
    EXPECT_TRUE(is_id(trace, "trace_")) << trace;
    EXPECT_TRUE(is_id(root, "span_")) << root;
    // The prefixes are cut off (6 characters for "trace_", 5 for "span_") because they alone would
    // make a trace id differ from a span id. The digits themselves must give four distinct values.
    ids.insert(trace.substr(6));
    ids.insert(root.substr(5));
  }
  EXPECT_EQ(ids.size(), 4u);
  // trace and root now hold the ids of the second round.
  const auto tr = nlohmann::json::parse(record("_traces/" + trace));
  EXPECT_EQ(tr["trace_id"], trace);
  EXPECT_EQ(tr["name"], "job");
  EXPECT_EQ(tr["root_span_id"], root);
  EXPECT_GE(tr["start_us"].get<uint64_t>(), before);
  const std::string rs = span(trace, root);
  // The raw text is matched to pin the layout too: the parent is a JSON null and the active status
  // is the last field before the closing brace.
  EXPECT_NE(rs.find(R"("parent_span_id":null,"status":"active"})"), std::string::npos) << rs;
  const auto rj = nlohmann::json::parse(rs);
  EXPECT_EQ(rj["span_id"], root);
  EXPECT_EQ(rj["name"], "job");
  // The trace and its root span must carry the very same start time, not two close readings.
  EXPECT_EQ(rj["start_us"], tr["start_us"]);
}

TEST_F(TracesTest, SpanEndStatusesDurationsAndASecondEnd) {
  // Only 1 and 2 have words of their own; 0 and the values above 2 all give "unset".
  const struct {
    uint8_t status;
    const char* word;
  } cases[] = {{1, "ok"}, {2, "error"}, {0, "unset"}, {9, "unset"}, {255, "unset"}};
  for (const auto& c : cases) {
    char* s = nullptr;
    // Neither this trace nor the parent "p" has a record, so starting a span does not depend on
    // either.
    ASSERT_EQ(lirndb_trace_span_start(db_, "trace_t", "p", "step", &s), 0);
    const std::string id = take(s);
    EXPECT_EQ(nlohmann::json::parse(span("trace_t", id))["parent_span_id"], "p");
    const int64_t d = lirndb_trace_span_end(db_, "trace_t", id.c_str(), c.status);
    // The return value is the duration in microseconds, with -1 kept for failure, so a valid
    // result is 0 or more.
    ASSERT_GE(d, 0);
    const std::string ended = span("trace_t", id);
    const auto j = nlohmann::json::parse(ended);
    EXPECT_EQ(j["status"], c.word);
    EXPECT_EQ(j["duration_us"], d);
    EXPECT_EQ(j["end_us"].get<uint64_t>() - j["start_us"].get<uint64_t>(),
              static_cast<uint64_t>(d));
    // Besides the parsed values, the text must show the new status followed directly by the end
    // time.
    EXPECT_NE(ended.find(std::string("\"status\":\"") + c.word + "\",\"end_us\":"),
              std::string::npos);
    // Ending again measures anew and keeps the first end's record.
    const int64_t d2 = lirndb_trace_span_end(db_, "trace_t", id.c_str(), 2);
    // The second call measures from the same start to a later moment, so it cannot be shorter. It
    // passes status 2, yet the stored status must not change.
    EXPECT_GE(d2, d);
    EXPECT_EQ(span("trace_t", id), ended);
  }
  // An empty parent is an empty string.
  char* s = nullptr;
  ASSERT_EQ(lirndb_trace_span_start(db_, "trace_t", "", "x", &s), 0);
  EXPECT_EQ(nlohmann::json::parse(span("trace_t", take(s)))["parent_span_id"], "");
}

TEST_F(TracesTest, UnknownSpansAndRefusedArguments) {
  const uint64_t aborted = counters().transactions_aborted;
  EXPECT_EQ(lirndb_trace_span_end(db_, "trace_t", "span_never", 1), -1);
  // An unknown span is only noticed inside a transaction, which must then be aborted. The bad
  // arguments further down are refused before one starts.
  EXPECT_EQ(counters().transactions_aborted, aborted + 1);
  put_committed("_traces/trace_t/spans/span_bin", "\xff");
  EXPECT_EQ(lirndb_trace_span_end(db_, "trace_t", "span_bin", 1), -1);

  // A marker address that is compared but never followed: if a refused call wrote to its output,
  // the last check would see it.
  char* out = reinterpret_cast<char*>(0x1);
  // Read after the calls above, which do start transactions.
  const uint64_t started = counters().transactions_started;
  EXPECT_EQ(lirndb_trace_start(nullptr, "n", &out, &out), -1);
  EXPECT_EQ(lirndb_trace_start(db_, "\xff", &out, &out), -1);
  EXPECT_EQ(lirndb_trace_start(db_, "n", nullptr, &out), -1);
  EXPECT_EQ(lirndb_trace_start(db_, "n", &out, nullptr), -1);
  EXPECT_EQ(lirndb_trace_span_start(db_, "t", nullptr, "n", &out), -1);
  EXPECT_EQ(lirndb_trace_span_start(db_, "t", "p", "\xff", &out), -1);
  EXPECT_EQ(lirndb_trace_span_start(db_, "t", "p", "n", nullptr), -1);
  EXPECT_EQ(lirndb_trace_span_end(db_, nullptr, "s", 1), -1);
  EXPECT_EQ(lirndb_trace_span_end(db_, "t", "\xff", 1), -1);
  EXPECT_EQ(counters().transactions_started, started);
  EXPECT_EQ(out, reinterpret_cast<char*>(0x1));  // outputs untouched on failure
}

// A span record whose start time does not read has no duration: ending it
// fails, aborts, and leaves the record as it was.
TEST_F(TracesTest, SpanEndWithoutAReadableStartFails) {
  // head and tail are the sound parts of a record, so that most cases differ only in the start
  // time placed between them.
  const std::string head = R"({"span_id":"span_s","name":"n",)";
  const std::string tail = R"("parent_span_id":null,"status":"active"})";
  const std::string records[] = {
      head + R"("start_us":x,)" + tail,
      head + R"("start_us":,)" + tail,
      head + R"("start_us":99999999999999999999,)" + tail,  // past 64 bits
      head + R"("start_us":-5,)" + tail,
      head + R"("start_us":12)",                                     // no comma after it
      head + tail,                                                   // no start at all
      R"({"span_id":"span_other","name":"n","start_us":5,)" + tail,  // another span's
      "{}",
      "",
  };
  const std::string key = "_traces/trace_s/spans/span_s";
  for (const std::string& r : records) {
    SCOPED_TRACE(r);
    put_committed(key, r);
    // Read after the record is put, so that the difference counts the end call alone.
    const uint64_t aborted = counters().transactions_aborted;
    EXPECT_EQ(lirndb_trace_span_end(db_, "trace_s", "span_s", 1), -1);
    EXPECT_EQ(counters().transactions_aborted, aborted + 1);
    EXPECT_EQ(stored(key), r);
  }
}

TEST_F(TracesTest, NamesHoldingTheRecordsOwnMarkersAndAClockBeforeTheStart) {
  // These functions take the time as an argument where the exports read the clock, which makes
  // durations exact: 1750 - 1000 = 750.
  auto& db = *db_->db;
  // The names imitate the start and status fields. Taking the 1 or the 5 in them for the start
  // would give 1749 or 1745 instead of 750. The third also puts a backslash before its quote, to
  // test the escaping.
  const std::string names[] = {R"(a"start_us":1,"b)", R"("status":"active"})",
                               R"(x\","start_us":5,)", "line\nbreak"};
  for (const std::string& name : names) {
    // Each round reuses the same span id, so a start must replace the ended record left by the
    // round before.
    ASSERT_TRUE(ffi::span_start(db, "trace_m", "span_m", "parent\"", name, 1000).ok());
    auto d = ffi::span_end(db, "trace_m", "span_m", 1, 1750);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, 750u) << name;
    const auto j = nlohmann::json::parse(span("trace_m", "span_m"));
    EXPECT_EQ(j["name"], name);
    EXPECT_EQ(j["parent_span_id"], "parent\"");
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["duration_us"], 750);
  }
  // The clock reads earlier than the start: duration 0, not a wrapped value.
  ASSERT_TRUE(ffi::span_start(db, "trace_m", "span_late", "p", "late", 5000).ok());
  auto d = ffi::span_end(db, "trace_m", "span_late", 1, 4000);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, 0u);
  EXPECT_EQ(nlohmann::json::parse(span("trace_m", "span_late"))["duration_us"], 0);
  // Through the export: a span stored with a start in the future ends at 0.
  ASSERT_TRUE(ffi::span_start(db, "trace_m", "span_future", "p", "f", UINT64_MAX - 1).ok());
  EXPECT_EQ(lirndb_trace_span_end(db_, "trace_m", "span_future", 1), 0);
}

}  // namespace
}  // namespace lirndb_test

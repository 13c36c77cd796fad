/*
 * Builds span and trace records as JSON text by plain concatenation and later edits that text in
 * place, without a JSON parser. trace_start and span_start write the members in a fixed order with
 * the active status last. span_end relies on that order twice: span_start_us walks the record from
 * its front to find the start time, and the closing status is cut off its tail. A change to the
 * member order or spacing in a writer therefore has to be matched in the reader. The id
 * generator's atomic word is the only state kept between calls.
 */
#include "lirndb-storage/src/ffi/traces.h"

#include <atomic>

#include "lirndb-core/utf8.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"
#include "lirndb-storage/src/ffi/json_text.h"
#include "lirndb-storage/src/ffi/keyspace.h"
#include "lirndb-storage/src/ffi/number_text.h"
#include "lirndb-storage/src/ffi/wall_clock.h"

namespace lirndb_storage::ffi {

using lirndb_core::LirnDBError;
using lirndb_core::Result;
using lirndb_core::Status;

namespace {

// Zero means not yet seeded. The xorshift steps map a nonzero state to a nonzero state, so a
// seeded generator does not fall back to this value.
std::atomic<uint64_t> g_trace_rand_state{0};

// Includes the closing brace, so ends_with matches it only as the record's last member, and
// span_end can remove it by length alone.
constexpr std::string_view kActive = "\"status\":\"active\"}";

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  append_json_escaped(out, s);
  out += '"';
}

// The span's start time read at its template position: after the span id
// (known) and the escaped name; nullopt when the record does not follow the
// template or the field does not read (no duration can be told then).
std::optional<uint64_t> span_start_us(std::string_view record, std::string_view span_id) {
  // The head stops after the opening quote of the name, so split_escaped starts on the name's text
  // and its remainder must begin just past the closing quote.
  std::string head = "{\"span_id\":";
  append_quoted(head, span_id);
  head += ",\"name\":\"";
  const auto rest = after_head(record, head);
  if (!rest) return std::nullopt;
  const auto name = split_escaped(*rest);
  if (!name) return std::nullopt;
  const auto start = after_head(name->after, ",\"start_us\":");
  if (!start) return std::nullopt;
  // The start time is followed by the parent member, so a comma ends the digits: from
  // 1500,"parent_span_id":null the comma is at 4 and "1500" is read.
  const size_t comma = start->find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return read_u64(start->substr(0, comma));
}

}  // namespace

std::optional<uint64_t> next_trace_rand() {
  uint64_t cur = g_trace_rand_state.load(std::memory_order_relaxed);
  uint64_t x;
  // A failed exchange reloads cur, and the step is computed again from the state another thread
  // stored, so two successful calls do not consume the same step. Relaxed order is enough because
  // no other data is published through this word.
  do {
    x = cur;
    if (x == 0) {
      const auto seed = unix_nanos();
      if (!seed) return std::nullopt;
      x = *seed;
    }
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
  } while (!g_trace_rand_state.compare_exchange_weak(cur, x, std::memory_order_relaxed));
  // Only the returned value is multiplied; the stored state stays the plain xorshift word, which
  // the next step needs.
  return x * 0x2545F4914F6CDD1DULL;
}

std::string trace_id_text(uint64_t r) {
  std::string s = "trace_";
  keyspace::append_hex16(s, r);
  return s;
}

std::string span_id_text(uint64_t r) {
  std::string s = "span_";
  keyspace::append_hex16(s, r);
  return s;
}

Status trace_start(Database& db, std::string_view trace_id, std::string_view root_span_id,
                   std::string_view name, uint64_t start_us) {
  const std::string start = std::to_string(start_us);
  std::string trace = "{\"trace_id\":";
  append_quoted(trace, trace_id);
  trace += ",\"name\":";
  append_quoted(trace, name);
  trace += ",\"start_us\":" + start + ",\"root_span_id\":";
  append_quoted(trace, root_span_id);
  trace += '}';
  std::string root = "{\"span_id\":";
  append_quoted(root, root_span_id);
  root += ",\"name\":";
  append_quoted(root, name);
  root += ",\"start_us\":" + start + ",\"parent_span_id\":null,";
  root += kActive;
  // Both puts belong to one transaction, and a failed first put returns before the root span is
  // written.
  return run_write(db, [&](ImplicitTxn& txn) -> Status {
    LIRNDB_RETURN_IF_ERROR(txn.put(keyspace::trace_key(trace_id), trace));
    return txn.put(keyspace::span_key(trace_id, root_span_id), root);
  });
}

Status span_start(Database& db, std::string_view trace_id, std::string_view span_id,
                  std::string_view parent_span_id, std::string_view name, uint64_t start_us) {
  std::string span = "{\"span_id\":";
  append_quoted(span, span_id);
  span += ",\"name\":";
  append_quoted(span, name);
  span += ",\"start_us\":" + std::to_string(start_us) + ",\"parent_span_id\":";
  append_quoted(span, parent_span_id);
  span += ',';
  span += kActive;
  return run_write(
      db, [&](ImplicitTxn& txn) { return txn.put(keyspace::span_key(trace_id, span_id), span); });
}

std::string_view span_status_word(uint8_t status) {
  switch (status) {
    case 1:
      return "ok";
    case 2:
      return "error";
    default:
      return "unset";
  }
}

Result<uint64_t> span_end(Database& db, std::string_view trace_id, std::string_view span_id,
                          uint8_t status, uint64_t end_us) {
  const std::string key = keyspace::span_key(trace_id, span_id);
  // The read and the rewrite share one transaction, so the record being edited is the one that was
  // read in it.
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  Result<std::optional<std::string>> got = txn.get(key);
  if (!got.ok() || !got->has_value() || !lirndb_core::is_valid_utf8(**got)) {
    txn.abort();
    // A failed read reports its own error; an absent record and one that is not UTF-8 both become
    // KeyNotFound.
    if (!got.ok()) return std::move(got).error();
    return LirnDBError::KeyNotFound("no such span");
  }
  std::string record = std::move(**got);
  const std::optional<uint64_t> start_us = span_start_us(record, span_id);
  if (!start_us) {
    txn.abort();
    return LirnDBError::Corruption("span record without a readable start time");
  }
  // The subtraction is unsigned and would wrap if the clock had stepped back: start 1000 and end
  // 900 give 0, not a huge number.
  const uint64_t duration = end_us >= *start_us ? end_us - *start_us : 0;
  // Caller texts are escaped, so only the record's own status member can
  // close it: an active span ends with it, an ended one with its duration.
  if (record.ends_with(kActive)) {
    // With status 1, start 1500 and end 1700, the tail "status":"active"} becomes
    // "status":"ok","end_us":1700,"duration_us":200}.
    record.resize(record.size() - kActive.size());
    record += "\"status\":\"";
    record += span_status_word(status);
    record += "\",\"end_us\":" + std::to_string(end_us);
    record += ",\"duration_us\":" + std::to_string(duration) + '}';
  }
  if (Status s = txn.put(key, record); !s.ok()) {
    txn.abort();
    return std::move(s).error();
  }
  LIRNDB_RETURN_IF_ERROR(txn.commit());
  return duration;
}

}  // namespace lirndb_storage::ffi

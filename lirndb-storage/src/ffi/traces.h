// Trace spans: a trace record with a root span, child spans under it, and
// the end of a span with its status and duration, as plain records:
//   "_traces/{trace}"              {"trace_id":"…","name":"…","start_us":N,"root_span_id":"…"}
//   "_traces/{trace}/spans/{span}" {"span_id":"…","name":"…","start_us":N,
//                                   "parent_span_id":null or "…","status":"active"}
// Ending a span replaces its closing "status":"active" member by
// "status":"{ok|error|unset}","end_us":N,"duration_us":N. String fields are
// JSON-escaped, so the record's own members are found by template however
// the caller's texts read. Times are microseconds since the Unix epoch,
// passed in by the caller.
//
// Ids are "trace_" / "span_" and 16 lowercase hex digits of one step of the
// process-wide xorshift64* generator (not cryptographic, never checked for
// uniqueness).
//
// Thread-safety: the generator is one atomic word advanced by one
// read-modify-write per step; records are isolated by the storage engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"

namespace lirndb_storage::ffi {

// One step of the id generator. The state is seeded from the wall clock
// (nanoseconds) on the first step of the process; nullopt when that clock
// reads before 1970.
std::optional<uint64_t> next_trace_rand();

std::string trace_id_text(uint64_t r);  // "trace_" + 16 hex digits
std::string span_id_text(uint64_t r);   // "span_" + 16 hex digits

// Writes the trace record and its root span record (write form).
lirndb_core::Status trace_start(Database& db, std::string_view trace_id,
                                std::string_view root_span_id, std::string_view name,
                                uint64_t start_us);

// Writes a child span record; neither the trace nor the parent is looked up.
lirndb_core::Status span_start(Database& db, std::string_view trace_id, std::string_view span_id,
                               std::string_view parent_span_id, std::string_view name,
                               uint64_t start_us);

// "ok" for 1, "error" for 2, "unset" for any other status.
std::string_view span_status_word(uint8_t status);

// Ends the span at `end_us` and returns its duration (0 when the clock reads
// earlier than the start; a start that cannot be read counts as 0). A span
// already ended keeps its record as the first end wrote it; the duration
// returned is measured anew. NotFound-like failure when the span record is
// missing or not UTF-8; the transaction is then aborted.
lirndb_core::Result<uint64_t> span_end(Database& db, std::string_view trace_id,
                                       std::string_view span_id, uint8_t status, uint64_t end_us);

}  // namespace lirndb_storage::ffi

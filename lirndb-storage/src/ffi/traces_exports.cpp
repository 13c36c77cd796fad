// lirndb_ exports of trace spans: start a trace, start a span, end a span.
#include <limits>

#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb-storage/src/ffi/traces.h"
#include "lirndb-storage/src/ffi/wall_clock.h"
#include "lirndb.h"

extern "C" {

// Returns 0 on success and -1 on failure. The two output pointers are assigned only after the
// trace is stored, so a failed call leaves the caller's variables as they were.
LIRNDB_EXPORT int32_t lirndb_trace_start(DatabaseHandle* db, const char* name, char** out_trace_id,
                                         char** out_root_span_id) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr || name == nullptr || out_trace_id == nullptr || out_root_span_id == nullptr) {
      return -1;
    }
    const auto n = read_text(name);
    if (!n) return -1;
    // Both ids are drawn before the transaction and stay used if it fails.
    const auto r1 = lirndb_storage::ffi::next_trace_rand();
    // A second generator step gives the root span digits of its own, so a span id cannot be
    // derived from its trace id by swapping the prefix.
    const auto r2 = lirndb_storage::ffi::next_trace_rand();
    if (!r1 || !r2) return -1;
    const std::string trace_id = lirndb_storage::ffi::trace_id_text(*r1);
    const std::string root_id = lirndb_storage::ffi::span_id_text(*r2);
    const auto start = lirndb_storage::ffi::unix_micros();
    if (!start) return -1;
    // The texts for the host are made before the commit, so a failed
    // allocation cannot fail a call whose trace is already stored.
    ReturnedOutputs texts;
    char* t = texts.text(trace_id, nullptr);
    char* s = texts.text(root_id, nullptr);
    if (!lirndb_storage::ffi::trace_start(*d, trace_id, root_id, *n, *start).ok()) return -1;
    // Comes after the last failure return: from here on the texts belong to the host, and t and s
    // may be passed out.
    texts.hand_over();
    *out_trace_id = t;
    *out_root_span_id = s;
    return 0;
  });
}

// Starts a span below an existing parent id, which is required here; only the root span written by
// lirndb_trace_start has a null parent. The new id reaches the caller only once the record is
// stored.
LIRNDB_EXPORT int32_t lirndb_trace_span_start(DatabaseHandle* db, const char* trace_id,
                                              const char* parent_span_id, const char* name,
                                              char** out_span_id) {
  return guarded<int32_t>(-1, [&] {
    Database* d = db_of(db);
    if (d == nullptr || trace_id == nullptr || parent_span_id == nullptr || name == nullptr ||
        out_span_id == nullptr) {
      return -1;
    }
    const auto t = read_text(trace_id);
    const auto p = read_text(parent_span_id);
    const auto n = read_text(name);
    if (!t || !p || !n) return -1;
    const auto r = lirndb_storage::ffi::next_trace_rand();
    if (!r) return -1;
    const std::string span_id = lirndb_storage::ffi::span_id_text(*r);
    const auto start = lirndb_storage::ffi::unix_micros();
    if (!start) return -1;
    ReturnedOutputs text;  // made before the commit, as in lirndb_trace_start
    char* out = text.text(span_id, nullptr);
    if (!lirndb_storage::ffi::span_start(*d, *t, span_id, *p, *n, *start).ok()) return -1;
    text.hand_over();
    *out_span_id = out;
    return 0;
  });
}

// Returns the duration in microseconds, or -1 on failure, so 0 is a valid result. A missing span,
// an unreadable start time and a storage error all look the same to the caller. A status other
// than 1 or 2 is not rejected but recorded as unset.
LIRNDB_EXPORT int64_t lirndb_trace_span_end(DatabaseHandle* db, const char* trace_id,
                                            const char* span_id, uint8_t status) {
  return guarded<int64_t>(-1, [&]() -> int64_t {
    Database* d = db_of(db);
    const auto t = read_text(trace_id);
    const auto s = read_text(span_id);
    if (d == nullptr || !t || !s) return -1;
    // The end time is taken before the transaction begins, so the time spent on looking up and
    // committing the record does not count towards the span.
    const auto end = lirndb_storage::ffi::unix_micros();
    if (!end) return -1;
    auto duration = lirndb_storage::ffi::span_end(*d, *t, *s, status, *end);
    if (!duration.ok()) return -1;
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    // Without the cap, a duration above the int64_t maximum would turn negative in the cast and
    // read as a failure; the largest uint64_t would become exactly -1. The cap affects only the
    // returned number, as the record already holds the full duration.
    return static_cast<int64_t>(*duration > kMax ? kMax : *duration);
  });
}

}  // extern "C"

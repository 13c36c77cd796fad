// The record texts of the property graph: nodes, edges and temporal edge
// versions, written from fixed templates and read back by template.
//
//   node:     {"id":"…","node_type":"…","properties":P}
//   edge:     {"from_id":"…","edge_type":"…","to_id":"…","properties":P}
//   temporal: {"from_id":"…","edge_type":"…","to_id":"…","valid_from":N,
//              "valid_until":M,"properties":P}
//
// Ids and types are JSON-escaped (text without quote, backslash or control
// bytes is written as it is); P is the caller's properties text, inserted
// as given ("{}" when absent) once is_valid_properties has accepted it. N
// and M are unsigned decimal; M = 0 is an open version.
//
// Answers show a record as stored, except that a record whose properties
// are not one JSON value (stored by raw key-value calls or by an earlier
// build), or whose times are not plain decimal, is shown with null in
// place of its properties and its times as they read, so every answer
// parses.
//
// The readers walk the template from its start: each string field ends at
// its first unescaped quote, so nothing a caller wrote is ever searched for
// a marker, and the caller's properties, which stand last, are whatever
// lies between the last fixed piece and the closing brace.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lirndb_storage::ffi {

inline constexpr std::string_view kNoProperties = "{}";

std::string node_record(std::string_view id, std::string_view node_type,
                        std::string_view properties);
std::string edge_record(std::string_view from, std::string_view edge_type, std::string_view to,
                        std::string_view properties);
std::string temporal_record(std::string_view from, std::string_view edge_type, std::string_view to,
                            uint64_t valid_from, uint64_t valid_until, std::string_view properties);

// Properties that may be stored: one JSON value nesting arrays and objects
// at most kMaxJsonDepth deep.
bool is_valid_properties(std::string_view properties);

// The node record of `id` (any type and properties): its type still
// escaped and its properties bare, as views into the text.
struct NodeView {
  std::string_view node_type;
  std::string_view properties;
};
std::optional<NodeView> read_node(std::string_view text, std::string_view id);

// True when `text` is the node record of `id` (any type and properties).
inline bool is_node_record(std::string_view text, std::string_view id) {
  return read_node(text, id).has_value();
}

// True when `text` is the edge record, or the temporal version, of exactly
// (from, edge_type, to) (any properties and times). The ids are compared as
// the readers compare them: each field unescaped.
bool is_edge_record(std::string_view text, std::string_view from, std::string_view edge_type,
                    std::string_view to);
bool is_temporal_record(std::string_view text, std::string_view from, std::string_view edge_type,
                        std::string_view to);

// The fields of an edge record as they stand in its text: ids and type
// still escaped (views into the text, so json_escape(x) == from says the
// record starts at x), properties bare.
struct EdgeView {
  std::string_view from;
  std::string_view edge_type;
  std::string_view to;
  std::string_view properties;
};
std::optional<EdgeView> read_edge(std::string_view text);

// A temporal version's fields. The two times are read as the text up to
// the next comma, as an unsigned decimal integer, 0 when it is not one;
// `plain_times` says both texts are the decimal form temporal_record
// writes. `until_at` and `until_len` locate valid_until's digits in the
// text, so a version is closed by replacing exactly those.
struct TemporalView {
  std::string_view from;
  std::string_view edge_type;
  std::string_view to;
  uint64_t valid_from = 0;
  uint64_t valid_until = 0;
  bool plain_times = false;
  size_t until_at = 0;
  size_t until_len = 0;
  std::string_view properties;
};
std::optional<TemporalView> read_temporal(std::string_view text);

// Append a record read by read_node / read_edge (`properties` being its
// view's) or read_temporal to an answer: the stored text itself, or, when
// its properties are not valid (or a version's times not plain), the same
// record with null properties and its times as read.
void append_answer_record(std::string& out, std::string_view record, std::string_view properties);
void append_answer_version(std::string& out, std::string_view record, const TemporalView& v);

// `text` (a version read by read_temporal as `v`) with valid_until set to
// `until`, every other byte as it was.
std::string with_valid_until(std::string_view text, const TemporalView& v, uint64_t until);

// The raw text of an escaped field; the escaped view itself when it holds
// no escape (the common case costs no unescape). nullopt when the field
// holds an escape json_escape never writes.
std::optional<std::string> field_text(std::string_view escaped);

}  // namespace lirndb_storage::ffi

// JSON texts of the C interface. Every string field that goes into a JSON
// text the library returns or stores goes through json_escape, so the texts
// always parse: '"' and '\\' are escaped, bytes below 0x20 become \b \f \n
// \r \t or \u00XX, and every other byte (UTF-8 included) passes through.
// Text without those bytes comes out unchanged.
//
// Record texts stored by the interface are written from fixed templates and
// read back by template, never by searching for a marker's first
// occurrence (a caller's text may hold any marker): the leading fields are
// known from the arguments, so the reader checks the text begins with them
// (after_head), and the generated fields at the end are found at the last
// occurrence of their marker (split_last), which no caller text can follow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lirndb_storage::ffi {

void append_json_escaped(std::string& out, std::string_view s);

inline std::string json_escape(std::string_view s) {
  std::string out;
  append_json_escaped(out, s);
  return out;
}

// Reads back a string field written by append_json_escaped: `text` starts
// right after the field's opening quote; the result is the field's escaped
// bytes (up to its closing quote) and what follows that quote. Escaped
// bytes never hold an unescaped quote, so the field's end is found without
// looking at anything a caller wrote after it. nullopt when the closing
// quote is missing.
struct EscapedField {
  std::string_view escaped;
  std::string_view after;
};
std::optional<EscapedField> split_escaped(std::string_view text);

// The original bytes of an escaped field, for the escapes json_escape
// writes (\" \\ \b \f \n \r \t \u00XX); nullopt for any other escape, so
// json_escape(*json_unescape(e)) == e whenever it succeeds.
std::optional<std::string> json_unescape(std::string_view escaped);

// The deepest nesting of arrays and objects that a caller's JSON text (a
// collection document's metadata, a graph record's properties) may have;
// deeper text is refused, so no reader or writer recurses past a fixed
// bound.
inline constexpr int kMaxJsonDepth = 128;

// True when `text` nests arrays and objects more than `limit` deep,
// brackets inside strings not counted. Reads no further than the first
// bracket past the limit.
bool json_nests_deeper_than(std::string_view text, int limit);

// True when `text` is exactly one JSON value (white space around it
// allowed, a byte order mark not) nesting arrays and objects at most
// `max_depth` deep. Builds no value tree.
bool is_json_value(std::string_view text, int max_depth);

// The rest of `text` after `head`, or nullopt when it does not begin with it.
inline std::optional<std::string_view> after_head(std::string_view text, std::string_view head) {
  if (text.substr(0, head.size()) != head) return std::nullopt;
  return text.substr(head.size());
}

// `text` split at the last occurrence of `marker`: what stands before it and
// what follows it. nullopt when the marker does not occur.
struct LastSplit {
  std::string_view before;
  std::string_view after;
};
inline std::optional<LastSplit> split_last(std::string_view text, std::string_view marker) {
  const size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return LastSplit{text.substr(0, at), text.substr(at + marker.size())};
}

}  // namespace lirndb_storage::ffi

/*
 * Turns raw text into JSON string fields, finds and decodes such fields again, and checks that a
 * text is one JSON value of bounded depth. The decoder takes only the spellings the escaper emits,
 * so a change to one needs the same change in the other. The depth check is a plain byte scan that
 * runs ahead of the parser and leaves grammar to it.
 */
#include "lirndb-storage/src/ffi/json_text.h"

#include <nlohmann/json.hpp>

namespace lirndb_storage::ffi {

void append_json_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size());
  size_t run = 0;  // start of the pending run of bytes that pass through
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the bytes waiting before this one. For a"b the quote at i = 1 appends a, then the
    // escape, and run = 2 leaves b for the append after the loop.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace lirndb_storage::ffi

namespace lirndb_storage::ffi {

// For a\"b"rest the field is a\"b and what follows is rest. A backslash as the last byte steps
// past the end, which counts as a missing closing quote.
std::optional<EscapedField> split_escaped(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped byte is never the field's end
    } else if (text[i] == '"') {
      return EscapedField{text.substr(0, i), text.substr(i + 1)};
    }
  }
  return std::nullopt;
}

namespace {

// Uppercase digits are refused because the escaper writes lowercase, and accepting them would
// break the round trip.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> json_unescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == escaped.size()) return std::nullopt;
    switch (escaped[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Only the control bytes the escaper writes as \u00XX (those without
        // a short form), so every accepted text escapes back to itself.
        if (escaped.size() - i < 5 || escaped.substr(i + 1, 2) != "00") return std::nullopt;
        const int hi = hex_value(escaped[i + 3]);
        const int lo = hex_value(escaped[i + 4]);
        if (hi < 0 || hi > 1 || lo < 0) return std::nullopt;
        const char b = static_cast<char>(hi * 16 + lo);
        if (b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t') return std::nullopt;
        out += b;
        // i stands on the u, so this moves it to the last digit and the loop's own step leaves the
        // escape.
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool json_nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Stray closing brackets never take depth below zero, so they cannot hide later nesting:
      // with limit 1, ]][[ still reaches 2 and returns true.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool is_json_value(std::string_view text, int max_depth) {
  // The parser skips a leading byte order mark, which no JSON text pasted
  // into another may hold.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  if (json_nests_deeper_than(text, max_depth)) return false;
  return nlohmann::json::accept(text.begin(), text.end());
}

}  // namespace lirndb_storage::ffi

/*
 * Renders a LirnValue as debug text. LirnValue::debug_string passes one output string down a
 * recursive append_debug, which switches on the variant's type, appends its tag and payload, and
 * calls itself for array elements and object values. Text, object keys and table names go through
 * debug_quoted and floats through debug_float; neither depends on LirnValue.
 */
#include "lirndb-core/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace lirndb_core {

// Shortest round-trip digits. Plain decimal for 1e-4 <= |v| < 1e16 (always
// with a fractional part), exponent form (mantissa, 'e', signed exponent
// without padding) outside it.
std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  double a = std::fabs(v);
  char buf[64];
  // Zero needs its own test because it lies below 1e-4. The sign comes from v, not a, so negative
  // zero is written as "-0" and leaves here as "-0.0".
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  // to_chars writes a sign and at least two exponent digits. For 1e-7 the exponent is "-07": i
  // starts at 1, the loop skips the zero, and the result is "1e-7"; "+16" becomes "16". The loop
  // stops before the last digit, so the exponent is never empty.
  size_t i = (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) ? 1 : 0;
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

void append_debug(const LirnValue& v, std::string& out);

template <class Seq, class F>
void append_list(const Seq& seq, std::string& out, F each) {
  out += '[';
  bool first = true;
  for (const auto& x : seq) {
    if (!first) out += ", ";
    first = false;
    each(x);
  }
  out += ']';
}

void append_debug(const LirnValue& v, std::string& out) {
  using T = LirnValue::Type;
  switch (v.type()) {
    case T::Null: out += "Null"; return;
    case T::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case T::Int: out += fmt::format("Int({})", v.as_int()); return;
    case T::UInt: out += fmt::format("UInt({})", v.as_uint()); return;
    case T::Float: out += "Float(" + debug_float(v.as_float()) + ")"; return;
    case T::Text: out += "Text(" + debug_quoted(v.as_text()) + ")"; return;
    case T::Binary:
      out += "Binary(";
      // to_string prints the byte as a number; appending it directly would add a character.
      append_list(v.as_binary(), out, [&](uint8_t b) { out += std::to_string(b); });
      out += ')';
      return;
    case T::Array:
      out += "Array(";
      append_list(v.as_array(), out, [&](const LirnValue& e) { append_debug(e, out); });
      out += ')';
      return;
    case T::Object: {
      out += "Object({";
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(k);
        out += ": ";
        append_debug(e, out);
      }
      out += "})";
      return;
    }
    case T::Ref:
      out += "Ref { table: " + debug_quoted(v.as_ref().table) +
             ", id: " + std::to_string(v.as_ref().id) + " }";
      return;
  }
}

}  // namespace

std::string LirnValue::debug_string() const {
  std::string out;
  append_debug(*this, out);
  return out;
}

}  // namespace lirndb_core

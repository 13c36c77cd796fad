#include "lirndb-storage/src/ffi/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace lirndb_storage::ffi {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// For a decimal text that from_chars found out of the float range: true
// when it is too large, false when it is too small. The decimal exponent of
// its first significant digit decides (>= 0 can only mean too large, since
// out of range means at least ~3.4e38 or below ~1.4e-45).
bool too_large(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  int64_t lead = 0;  // significant digits before the point
  bool seen = false;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (s[i] != '0') seen = true;
    if (seen) ++lead;
  }
  int64_t zeros = 0;  // zeros after the point before the first significant digit
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i) {
      if (!seen && s[i] == '0') ++zeros;
      if (s[i] != '0') seen = true;
    }
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (exp < (int64_t{1} << 40)) exp = exp * 10 + (s[i] - '0');  // saturates far past any float
    }
    if (neg) exp = -exp;
  }
  const int64_t magnitude = lead > 0 ? lead - 1 + exp : exp - zeros - 1;
  return magnitude >= 0;
}

}  // namespace

void append_f32(std::string& out, float v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest round-trip digits come from the scientific form
  // "[-]d[.ddd]e±XX"; they are then placed around the decimal point.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  const size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  char digits[16];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  const std::string_view d(digits, nd);
  if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (nd <= int_len) {
      out += d;
      out.append(int_len - nd, '0');
    } else {
      out += d.substr(0, int_len);
      out += '.';
      out += d.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += d;
  }
}

std::optional<float> read_f32(std::string_view piece) {
  while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    if (!piece.empty() && (piece.front() == '-' || piece.front() == '+')) return std::nullopt;
  }
  // from_chars also takes "nan(chars)", which no stored float is written as.
  if (piece.empty() || piece.find('(') != std::string_view::npos) return std::nullopt;
  float v = 0;
  const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (r.ptr != piece.data() + piece.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    const bool neg = piece.front() == '-';
    const float m = too_large(piece) ? std::numeric_limits<float>::infinity() : 0.0f;
    return neg ? -m : m;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<uint64_t> read_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !is_digit(text.front())) return std::nullopt;
  uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace lirndb_storage::ffi

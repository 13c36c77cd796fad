#include "lirndb-storage/src/ffi/metadata_filter.h"

#include <cstdint>

namespace lirndb_storage::ffi {

namespace {

bool is_integer(const Json& v) {
  return v.is_number_integer();  // signed or unsigned integer literal
}

bool integers_equal(const Json& a, const Json& b) {
  const bool au = a.is_number_unsigned();
  const bool bu = b.is_number_unsigned();
  if (au && bu) return a.get<uint64_t>() == b.get<uint64_t>();
  if (!au && !bu) return a.get<int64_t>() == b.get<int64_t>();
  // One unsigned, one signed: equal only when the signed one is not negative.
  const Json& u = au ? a : b;
  const Json& s = au ? b : a;
  const int64_t sv = s.get<int64_t>();
  return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
}

// The member of object `o` named `key` (the last one when a text repeats a
// name, as the parser keeps it), or null.
const Json* member(const Json& o, const std::string& key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

}  // namespace

bool json_values_equal(const Json& a, const Json& b) {
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const Json* other = member(b, key);
        if (other == nullptr || !json_values_equal(value, *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool metadata_matches_filter(const Json& metadata, const Json& filter) {
  if (!filter.is_object()) return true;
  if (!metadata.is_object()) return false;
  for (const auto& [key, value] : filter.items()) {
    const Json* m = member(metadata, key);
    if (m == nullptr || !json_values_equal(*m, value)) return false;
  }
  return true;
}

}  // namespace lirndb_storage::ffi

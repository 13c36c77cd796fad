// LirnValue: the value of one column in a row or a query result.
//
// Ten variants in a fixed order (Null, Bool, Int, UInt, Float, Text, Binary,
// Array, Object, Ref); index() reports that order. A value owns its payload
// and copies are deep. Objects iterate in key order, so their debug text is
// deterministic.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace lirndb_core {

class LirnValue;

using LirnArray = std::vector<LirnValue>;
using LirnObject = std::map<std::string, LirnValue>;
using LirnBinary = std::vector<uint8_t>;

struct LirnRef {
  std::string table;
  uint64_t id = 0;
  friend bool operator==(const LirnRef&, const LirnRef&) = default;
};

class LirnValue {
 public:
  enum class Type : uint8_t { Null, Bool, Int, UInt, Float, Text, Binary, Array, Object, Ref };

  LirnValue() = default;  // Null
  static LirnValue Null() { return LirnValue(); }
  static LirnValue Bool(bool b) { return LirnValue(Storage(std::in_place_index<1>, b)); }
  static LirnValue Int(int64_t v) { return LirnValue(Storage(std::in_place_index<2>, v)); }
  static LirnValue UInt(uint64_t v) { return LirnValue(Storage(std::in_place_index<3>, v)); }
  static LirnValue Float(double v) { return LirnValue(Storage(std::in_place_index<4>, v)); }
  static LirnValue Text(std::string s) {
    return LirnValue(Storage(std::in_place_index<5>, std::move(s)));
  }
  static LirnValue Binary(LirnBinary b) {
    return LirnValue(Storage(std::in_place_index<6>, std::move(b)));
  }
  static LirnValue Array(LirnArray a) {
    return LirnValue(Storage(std::in_place_index<7>, std::move(a)));
  }
  static LirnValue Object(LirnObject o) {
    return LirnValue(Storage(std::in_place_index<8>, std::move(o)));
  }
  static LirnValue Ref(std::string table, uint64_t id) {
    return LirnValue(Storage(std::in_place_index<9>, LirnRef{std::move(table), id}));
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }

  // Accessors; calling one for another variant is a programming error.
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  uint64_t as_uint() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  const std::string& as_text() const { return std::get<5>(v_); }
  const LirnBinary& as_binary() const { return std::get<6>(v_); }
  const LirnArray& as_array() const { return std::get<7>(v_); }
  const LirnObject& as_object() const { return std::get<8>(v_); }
  const LirnRef& as_ref() const { return std::get<9>(v_); }

  // The debug text: Null, Bool(true), Int(-3), Float(1.0), Text("a\"b"),
  // Binary([1, 2]), Array([Int(1), Null]), Object({"k": Int(1)}),
  // Ref { table: "users", id: 7 }.
  std::string debug_string() const;

  friend bool operator==(const LirnValue&, const LirnValue&) = default;

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               LirnBinary, LirnArray, LirnObject, LirnRef>;
  explicit LirnValue(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

// A row: column name to value.
using Row = absl::flat_hash_map<std::string, LirnValue>;

// Debug forms of the payloads, shared with other text renderings.
std::string debug_float(double v);            // 1.0, 0.1, 1e-7, 1e16, NaN, inf, -0.0
std::string debug_quoted(std::string_view s);  // "..." with backslash escapes

}  // namespace lirndb_core

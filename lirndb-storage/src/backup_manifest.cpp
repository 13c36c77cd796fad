// BackupMetadata's JSON text: the manifest writer and its strict reader.
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lirndb-core/utf8.h"
#include "lirndb-storage/src/backup.h"

namespace lirndb_storage {

using lirndb_core::LirnDBError;
using lirndb_core::Result;

namespace {

// The members in field order; each is a u64 or a text.
struct Field {
  const char* name;
  uint64_t BackupMetadata::*number;
  std::string BackupMetadata::*text;
};
const std::array<Field, 7> kFields = {{
    {"timestamp_us", &BackupMetadata::timestamp_us, nullptr},
    {"created_at", nullptr, &BackupMetadata::created_at},
    {"size_bytes", &BackupMetadata::size_bytes, nullptr},
    {"file_count", &BackupMetadata::file_count, nullptr},
    {"database_version", nullptr, &BackupMetadata::database_version},
    {"checksum", nullptr, &BackupMetadata::checksum},
    {"source_path", nullptr, &BackupMetadata::source_path},
}};
bool is_number_field(size_t i) {
  return kFields[i].number != nullptr;
}

// SAX reader of BackupMetadata. Depth 0 is outside the top value, depth 1
// inside the top object or array. The values of unknown members are skipped
// whole; the first problem ends the parse with `error` set.
class ManifestReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  BackupMetadata meta;
  std::string error;

  bool null() { return unfit("null"); }
  bool boolean(bool b) { return unfit(b ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<uint64_t>(v));
    return unfit(fmt::format("integer `{}`", v));
  }
  bool number_unsigned(number_unsigned_t v) {
    if (Slot slot = classify("integer"); slot != Slot::Field) return slot == Slot::Skip;
    if (!is_number_field(field_)) return wrong_type(fmt::format("integer `{}`", v));
    meta.*kFields[field_].number = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    return unfit(fmt::format("floating point `{}`", v));
  }
  bool string(string_t& s) {
    if (Slot slot = classify("string"); slot != Slot::Field) return slot == Slot::Skip;
    if (is_number_field(field_)) return wrong_type(fmt::format("string \"{}\"", s));
    meta.*kFields[field_].text = std::move(s);
    return true;
  }
  bool binary(binary_t&) { return unfit("byte array"); }

  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    field_ = kUnknown;
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (k == kFields[i].name) field_ = i;
    }
    if (field_ == kUnknown) {
      skip_value_ = true;
      return true;
    }
    if (seen_[field_]) return fail(fmt::format("duplicate field `{}`", kFields[field_].name));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  static constexpr size_t kUnknown = ~size_t{0};
  enum class Slot { Skip, Field, Error };

  bool fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    return false;
  }

  // Called at the start of every value. Field: the value fills field_.
  // Skip: it is (inside) the value of an unknown member.
  Slot classify(std::string_view what) {
    if (skip_depth_ > 0) return Slot::Skip;
    if (depth_ == 0) {
      fail(fmt::format("invalid type: {}, expected struct BackupMetadata", what));
      return Slot::Error;
    }
    if (!in_array_) {
      if (skip_value_) {
        skip_value_ = false;
        return Slot::Skip;
      }
    } else {
      if (next_index_ >= kFields.size()) {
        fail("trailing elements, expected struct BackupMetadata with 7 elements");
        return Slot::Error;
      }
      field_ = next_index_++;
    }
    seen_[field_] = true;
    return Slot::Field;
  }

  // A value that fits no field: null, booleans, floats, negative numbers.
  bool unfit(const std::string& what) {
    if (Slot slot = classify(what); slot != Slot::Field) return slot == Slot::Skip;
    if (is_number_field(field_) && what.starts_with("integer")) {
      return fail(fmt::format("invalid value: {}, expected u64", what));
    }
    return wrong_type(what);
  }

  bool wrong_type(const std::string& what) {
    return fail(fmt::format("invalid type: {}, expected {}", what,
                            is_number_field(field_) ? "u64" : "a string"));
  }

  bool open(bool object) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (depth_ == 0) {
      depth_ = 1;
      in_array_ = !object;
      return true;
    }
    switch (classify(object ? "map" : "sequence")) {
      case Slot::Skip:
        skip_depth_ = 1;
        return true;
      case Slot::Error:
        return false;
      case Slot::Field:
        break;
    }
    return wrong_type(object ? "map" : "sequence");
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    depth_ = 0;
    if (in_array_ && next_index_ < kFields.size()) {
      return fail(fmt::format("invalid length {}, expected struct BackupMetadata with 7 elements",
                              next_index_));
    }
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (!seen_[i]) return fail(fmt::format("missing field `{}`", kFields[i].name));
    }
    return true;
  }

  int depth_ = 0;
  bool in_array_ = false;
  size_t next_index_ = 0;  // array form: the next field position
  size_t field_ = kUnknown;
  bool skip_value_ = false;
  int skip_depth_ = 0;
  std::array<bool, 7> seen_{};
};

// `text` as a JSON string, escaped as a JSON writer of UTF-8 output does:
// the quote, the backslash and the control characters only (\b \f \n \r
// \t by name, the others as \u00xx); everything else as it is.
void append_json_string(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The characters escaped by name, and the letter each is escaped with.
  static constexpr std::string_view kNamed = "\"\\\b\f\n\r\t";
  static constexpr std::string_view kLetters = "\"\\bfnrt";
  out->push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (const size_t at = kNamed.find(ch); at != std::string_view::npos) {
      out->push_back('\\');
      out->push_back(kLetters[at]);
    } else if (c < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(ch);
    }
  }
  out->push_back('"');
}

}  // namespace

// Written by hand, not through a JSON document: a document's members are
// made and freed with allocations of their own, and one that fails leaves
// the document broken (its destructor then frees what it does not own, or
// allocates itself and ends the process). Here a failed allocation throws
// std::bad_alloc and leaves nothing behind.
Result<std::string> BackupMetadata::to_json() const {
  std::string out = "{";
  for (size_t i = 0; i < kFields.size(); ++i) {
    out += i == 0 ? "\n  \"" : ",\n  \"";
    out += kFields[i].name;
    out += "\": ";
    if (is_number_field(i)) {
      out += std::to_string(this->*kFields[i].number);
    } else {
      append_json_string(&out, lirndb_core::utf8_lossy(this->*kFields[i].text));
    }
  }
  out += "\n}";
  return out;
}

Result<BackupMetadata> BackupMetadata::from_json(std::string_view text) {
  ManifestReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return LirnDBError::Serialization(e.what());
  }
  if (!ok) {
    return LirnDBError::Serialization(reader.error.empty() ? "invalid manifest" : reader.error);
  }
  return std::move(reader.meta);
}

}  // namespace lirndb_storage

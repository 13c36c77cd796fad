#include "lirndb-storage/src/ffi/graph_records.h"

#include <charconv>

#include "lirndb-storage/src/ffi/json_text.h"

namespace lirndb_storage::ffi {

namespace {

// Appends `"` + escaped `s`, the opening quote belonging to the caller's
// fixed piece before it.
void append_field(std::string& out, std::string_view fixed, std::string_view s) {
  out += fixed;
  append_json_escaped(out, s);
}

void append_head(std::string& out, std::string_view from, std::string_view edge_type,
                 std::string_view to) {
  append_field(out, R"({"from_id":")", from);
  append_field(out, R"(","edge_type":")", edge_type);
  append_field(out, R"(","to_id":")", to);
  out += '"';
}

// A string field: `fixed` then an escaped string up to its closing quote.
// On success `text` moves past the quote.
std::optional<std::string_view> take_field(std::string_view& text, std::string_view fixed) {
  auto rest = after_head(text, fixed);
  if (!rest) return std::nullopt;
  auto f = split_escaped(*rest);
  if (!f) return std::nullopt;
  text = f->after;
  return f->escaped;
}

// The three string fields every edge record begins with; on success `text`
// moves past the closing quote of the target.
bool take_ends(std::string_view& text, std::string_view* from, std::string_view* edge_type,
               std::string_view* to) {
  auto f = take_field(text, R"({"from_id":")");
  if (!f) return false;
  auto t = take_field(text, R"(,"edge_type":")");
  if (!t) return false;
  auto o = take_field(text, R"(,"to_id":")");
  if (!o) return false;
  *from = *f;
  *edge_type = *t;
  *to = *o;
  return true;
}

// The properties: `fixed`, then everything up to the closing brace at the
// very end.
std::optional<std::string_view> take_properties(std::string_view text, std::string_view fixed) {
  auto rest = after_head(text, fixed);
  if (!rest) return std::nullopt;
  auto s = split_last(*rest, "}");
  if (!s || !s->after.empty()) return std::nullopt;
  return s->before;
}

// A time: `fixed`, then the text up to the next comma. On success `text`
// moves past the comma, `at`/`len` locate the time's text in `whole`, and
// `*plain` is cleared unless that text is the time's own decimal form.
std::optional<uint64_t> take_time(std::string_view& text, std::string_view fixed,
                                  std::string_view whole, size_t* at, size_t* len, bool* plain) {
  auto rest = after_head(text, fixed);
  if (!rest) return std::nullopt;
  const size_t comma = rest->find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest->substr(0, comma);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    v = 0;
    *plain = false;
  } else if (digits.size() > 1 && digits[0] == '0') {
    *plain = false;  // leading zeros: no JSON number
  }
  *at = static_cast<size_t>(digits.data() - whole.data());
  *len = digits.size();
  text = rest->substr(comma + 1);
  return v;
}

// True when the escaped field reads as `raw`.
bool field_is(std::string_view escaped, std::string_view raw) {
  auto text = field_text(escaped);
  return text && *text == raw;
}

// Where `part`, a view into `record`, starts in it.
size_t offset_in(std::string_view record, std::string_view part) {
  return static_cast<size_t>(part.data() - record.data());
}

}  // namespace

std::string node_record(std::string_view id, std::string_view node_type,
                        std::string_view properties) {
  std::string out;
  out.reserve(40 + id.size() + node_type.size() + properties.size());
  append_field(out, R"({"id":")", id);
  append_field(out, R"(","node_type":")", node_type);
  out += R"(","properties":)";
  out += properties;
  out += '}';
  return out;
}

std::string edge_record(std::string_view from, std::string_view edge_type, std::string_view to,
                        std::string_view properties) {
  std::string out;
  out.reserve(60 + from.size() + edge_type.size() + to.size() + properties.size());
  append_head(out, from, edge_type, to);
  out += R"(,"properties":)";
  out += properties;
  out += '}';
  return out;
}

std::string temporal_record(std::string_view from, std::string_view edge_type, std::string_view to,
                            uint64_t valid_from, uint64_t valid_until,
                            std::string_view properties) {
  std::string out;
  out.reserve(130 + from.size() + edge_type.size() + to.size() + properties.size());
  append_head(out, from, edge_type, to);
  out += R"(,"valid_from":)";
  out += std::to_string(valid_from);
  out += R"(,"valid_until":)";
  out += std::to_string(valid_until);
  out += R"(,"properties":)";
  out += properties;
  out += '}';
  return out;
}

bool is_valid_properties(std::string_view properties) {
  // Most records hold the properties of an add without any.
  return properties == kNoProperties || is_json_value(properties, kMaxJsonDepth);
}

std::optional<NodeView> read_node(std::string_view text, std::string_view id) {
  std::string head = R"({"id":")";
  append_json_escaped(head, id);
  head += R"(","node_type":")";
  auto rest = after_head(text, head);
  if (!rest) return std::nullopt;
  auto type = split_escaped(*rest);
  if (!type || !field_text(type->escaped)) return std::nullopt;
  auto props = take_properties(type->after, R"(,"properties":)");
  if (!props) return std::nullopt;
  return NodeView{type->escaped, *props};
}

std::optional<EdgeView> read_edge(std::string_view text) {
  EdgeView v;
  std::string_view rest = text;
  if (!take_ends(rest, &v.from, &v.edge_type, &v.to)) return std::nullopt;
  auto props = take_properties(rest, R"(,"properties":)");
  if (!props) return std::nullopt;
  v.properties = *props;
  return v;
}

std::optional<TemporalView> read_temporal(std::string_view text) {
  TemporalView v;
  std::string_view rest = text;
  if (!take_ends(rest, &v.from, &v.edge_type, &v.to)) return std::nullopt;
  size_t at = 0, len = 0;
  v.plain_times = true;
  auto vf = take_time(rest, R"(,"valid_from":)", text, &at, &len, &v.plain_times);
  if (!vf) return std::nullopt;
  auto vu = take_time(rest, R"("valid_until":)", text, &v.until_at, &v.until_len, &v.plain_times);
  if (!vu) return std::nullopt;
  auto props = take_properties(rest, R"("properties":)");
  if (!props) return std::nullopt;
  v.valid_from = *vf;
  v.valid_until = *vu;
  v.properties = *props;
  return v;
}

bool is_edge_record(std::string_view text, std::string_view from, std::string_view edge_type,
                    std::string_view to) {
  auto v = read_edge(text);
  return v && field_is(v->from, from) && field_is(v->edge_type, edge_type) && field_is(v->to, to);
}

bool is_temporal_record(std::string_view text, std::string_view from, std::string_view edge_type,
                        std::string_view to) {
  auto v = read_temporal(text);
  return v && field_is(v->from, from) && field_is(v->edge_type, edge_type) && field_is(v->to, to);
}

void append_answer_record(std::string& out, std::string_view record, std::string_view properties) {
  if (is_valid_properties(properties)) {
    out += record;
    return;
  }
  // The properties stand last, before the record's closing brace.
  out += record.substr(0, offset_in(record, properties));
  out += "null}";
}

void append_answer_version(std::string& out, std::string_view record, const TemporalView& v) {
  const bool valid = is_valid_properties(v.properties);
  if (valid && v.plain_times) {
    out += record;
    return;
  }
  // The three string fields as stored, up to the target's closing quote.
  out += record.substr(0, offset_in(record, v.to) + v.to.size() + 1);
  out += R"(,"valid_from":)";
  out += std::to_string(v.valid_from);
  out += R"(,"valid_until":)";
  out += std::to_string(v.valid_until);
  out += R"(,"properties":)";
  out += valid ? v.properties : std::string_view("null");
  out += '}';
}

std::string with_valid_until(std::string_view text, const TemporalView& v, uint64_t until) {
  std::string out;
  out.reserve(text.size() + 20);
  out.append(text.substr(0, v.until_at));
  out += std::to_string(until);
  out.append(text.substr(v.until_at + v.until_len));
  return out;
}

std::optional<std::string> field_text(std::string_view escaped) {
  for (char c : escaped) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return json_unescape(escaped);
  }
  return std::string(escaped);
}

}  // namespace lirndb_storage::ffi

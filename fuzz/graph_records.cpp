// Graph record texts from arbitrary bytes (a host can store any value under
// a graph key): the edge, temporal and node readers and the unescaper. Every
// accepted record must be rebuilt byte for byte from the fields read, so a
// reader never accepts more or less than the template.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lirndb-storage/src/ffi/graph_records.h"
#include "lirndb-storage/src/ffi/json_text.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lirndb_storage::ffi;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto raw = json_unescape(text)) require(json_escape(*raw) == text);

  if (auto e = read_edge(text)) {
    auto from = field_text(e->from), type = field_text(e->edge_type), to = field_text(e->to);
    if (from && type && to) require(edge_record(*from, *type, *to, e->properties) == text);
  }
  if (auto v = read_temporal(text)) {
    require(v->until_at + v->until_len <= text.size());
    const std::string closed = with_valid_until(text, *v, 12345);
    auto w = read_temporal(closed);
    require(w && w->valid_until == 12345 && w->properties == v->properties);
  }
  (void)is_node_record(text, "n");
  return 0;
}

// A decoded snapshot rebuilds an index from untrusted lists, levels and
// ids: the rebuild must refuse or absorb any record, and the index it
// gives must answer stats, a search and a save walk without faulting.
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "lirndb-tools/src/index_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = lirndb_tools::decode_snapshot_record(bytes);
  if (r.index() != 0) return 0;
  auto built = lirndb_tools::index_from_snapshot(std::get<0>(std::move(r)));
  if (built.index() != 0) return 0;
  const auto& index = *std::get<0>(built);
  (void)index.stats();
  if (index.dimension() <= 4096) (void)index.search(std::vector<float>(index.dimension(), 0.5f), 4);
  (void)lirndb_tools::snapshot_of(index);
  return 0;
}

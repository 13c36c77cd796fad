// Snapshot files are untrusted: the record decoder and the structural checks
// must reject any byte string cleanly, plain or inside gzip.
#include <cstdint>
#include <string_view>
#include <variant>

#include "lirndb-tools/src/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = lirndb_tools::decode_snapshot_record(bytes);
  if (r.index() == 0) (void)lirndb_tools::validate_snapshot(std::get<0>(r));
  return 0;
}

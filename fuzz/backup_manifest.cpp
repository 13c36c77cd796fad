// The strict manifest reader on arbitrary text; what it accepts must write
// back and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lirndb-storage/src/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lirndb_storage::BackupMetadata;
  auto meta = BackupMetadata::from_json({reinterpret_cast<const char*>(data), size});
  if (!meta.ok()) return 0;
  auto text = meta->to_json();
  if (!text.ok()) std::abort();
  auto again = BackupMetadata::from_json(*text);
  if (!again.ok() || !(*again == *meta)) std::abort();
  return 0;
}

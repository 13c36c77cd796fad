// lirndb_ exports that take back memory handed to the host.
#include <cstdlib>

#include "lirndb-storage/src/ffi/export_names.h"
#include "lirndb.h"

extern "C" {

LIRNDB_EXPORT void lirndb_free_string(char* text) {
  // Every returned text is one malloc'd block; its length is not needed.
  guarded_void([&] { std::free(text); });
}

LIRNDB_EXPORT void lirndb_free_bytes(uint8_t* data, size_t len) {
  // Length 0 is the placeholder of an empty buffer, which owns nothing.
  if (data == nullptr || len == 0) return;
  std::free(data);
}

}  // extern "C"

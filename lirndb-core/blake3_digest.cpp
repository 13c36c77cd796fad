/*
 * Hashes the whole byte view in one pass with a stack-held hasher, so calls share no state.
 */
#include "lirndb-core/blake3_digest.h"

#include <blake3.h>

namespace lirndb_core {

Blake3Digest blake3_digest(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Blake3Digest out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace lirndb_core

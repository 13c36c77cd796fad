/*
 * Checks at compile time that KeyBuffer stays within 48 bytes.
 */
#include "lirndb-storage/src/key_buffer.h"

namespace lirndb_storage {

static_assert(sizeof(KeyBuffer) <= 48, "a short key must not need more than its inline room");

}  // namespace lirndb_storage

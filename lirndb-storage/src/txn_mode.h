// The modes a transaction begins in. Only read-write transactions record
// their reads and are validated for serializability at commit; read-only and
// write-only ones are neither.
#pragma once

#include <cstdint>

namespace lirndb_storage {

inline constexpr uint8_t kModeReadOnly = 0;
inline constexpr uint8_t kModeWriteOnly = 1;
inline constexpr uint8_t kModeReadWrite = 2;

}  // namespace lirndb_storage

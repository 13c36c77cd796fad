// BLAKE3 (unkeyed, default 32-byte output) of a byte string, computed by the
// reference C implementation. Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lirndb_core {

using Blake3Digest = std::array<uint8_t, 32>;

Blake3Digest blake3_digest(std::string_view bytes);

}  // namespace lirndb_core

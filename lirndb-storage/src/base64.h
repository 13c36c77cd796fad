// Base64 with the standard alphabet and '=' padding; empty in, empty out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lirndb_storage {

std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace lirndb_storage

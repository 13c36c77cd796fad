// Identifiers of the vector index.
//
// VectorId is the caller's 128-bit id of a vector. The all-ones value is the
// empty marker of the dense-number-to-id array and is never a valid id.
//
// InternalId is the dense node number: handed out from 0 upwards, one per
// created node, never reused. Neighbour lists hold dense numbers. The all-ones
// value means "no node" (entry point of an empty index, empty cache slots),
// so the largest usable dense number is 2^32 - 2.
#pragma once

#include <cstdint>
#include <string>

namespace lirndb_index {

using VectorId = unsigned __int128;
using InternalId = uint32_t;

inline constexpr VectorId kEmptyVectorId = ~VectorId{0};
inline constexpr InternalId kNoInternalId = 0xFFFFFFFFu;
inline constexpr uint64_t kMaxDenseCount = kNoInternalId;  // dense numbers 0 .. 2^32 - 2

inline constexpr VectorId make_vector_id(uint64_t high, uint64_t low) {
  return (VectorId{high} << 64) | low;
}
inline constexpr uint64_t vector_id_high(VectorId id) {
  return static_cast<uint64_t>(id >> 64);
}
inline constexpr uint64_t vector_id_low(VectorId id) {
  return static_cast<uint64_t>(id);
}

// The id as an unsigned decimal number.
std::string vector_id_to_string(VectorId id);

}  // namespace lirndb_index

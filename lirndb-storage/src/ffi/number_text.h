// Numbers inside the interface's record texts: 32-bit floats in their
// shortest round-trip digits laid out positionally (no exponent), and
// unsigned decimal fields.
//
// Float text forms: an integral value has no decimal point (1, -3, 1e20 as
// 100000000000000000000, 123456789f as 123456790: the shortest digits, then
// zeros, never the exact binary expansion); a fraction keeps its leading
// zero (0.1, 0.0000001); negative zero is -0; NaN, inf and -inf are written
// as "NaN", "inf", "-inf". read_f32 reads every such text back to the
// identical float.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lirndb_storage::ffi {

void append_f32(std::string& out, float v);

// One float piece as stored or typed by hand: surrounding white space and a
// leading '+' are allowed; then decimal digits with optional sign, fraction
// and exponent, or inf / infinity / nan in any letter case. Correctly
// rounded: a value beyond the float range reads as an infinity, one below
// the smallest subnormal as a zero of its sign. nullopt for anything else.
std::optional<float> read_f32(std::string_view piece);

// An unsigned 64-bit decimal field: an optional leading '+', then one or
// more digits and nothing else. nullopt for anything else, and for a value
// above 2^64-1.
std::optional<uint64_t> read_u64(std::string_view text);

}  // namespace lirndb_storage::ffi

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "lirndb-index/src/vector_quantized.h"

namespace lirndb_index {
namespace {

// The software narrowing equals the F16C instruction for every f32 bit
// pattern, including NaNs, subnormals, ties and overflow.
TEST(F16Exhaustive, SoftwareNarrowingEqualsF16cForEveryFloat) {
  if (!has_f16c()) GTEST_SKIP() << "processor lacks F16C";
  constexpr size_t kChunk = 1 << 16;
  static float in[kChunk];
  static uint16_t hw[kChunk];
  uint64_t mismatches = 0;
  uint32_t first_bad = 0;
  for (uint64_t base = 0; base < (uint64_t{1} << 32); base += kChunk) {
    for (size_t i = 0; i < kChunk; ++i)
      in[i] = std::bit_cast<float>(static_cast<uint32_t>(base + i));
    f32_to_f16_array(in, hw, kChunk);  // F16C path
    for (size_t i = 0; i < kChunk; ++i) {
      if (f32_to_f16_software(in[i]) != hw[i]) {
        if (mismatches++ == 0) first_bad = static_cast<uint32_t>(base + i);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first mismatch at bits 0x" << std::hex << first_bad;
}

}  // namespace
}  // namespace lirndb_index

/*
 * Checks the conversion of 32-bit floats to the two 16-bit forms and back by exact bit patterns,
 * then the distances computed on vectors of mixed forms. Expected bits come from tables for
 * rounding, overflow and NaN, and from the software conversions, which serve as the reference for
 * the array and scalar paths. The distance test builds on this: a stored 16-bit vector must give
 * the same result as the kernel run on its to_f32() widening. Floats are compared for equality
 * without a tolerance, so a difference in the last bit fails.
 */
#include "lirndb-index/src/vector_quantized.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "lirndb-index/src/simd_distance.h"

namespace lirndb_index {
namespace {

// Goes through from_f32 with a single element, so the tables exercise the conversion that stored
// vectors use rather than a scalar function alone.
uint16_t F16Of(float x) {
  return QuantizedVector::from_f32({x}, Precision::F16).bits16()[0];
}
uint16_t Bf16Of(float x) {
  return QuantizedVector::from_f32({x}, Precision::BF16).bits16()[0];
}

// F16 stores 10 mantissa bits, so values just above 1.0 are 2^-10 apart and 1 + 2^-11 is a tie.
// 65520 lies midway between 65504, the largest finite value, and 65536, and the tie goes up to
// infinity.
TEST(QuantizedVector, F16ConversionTable) {
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // rounds to infinity
      {1e-8f, 0x0000},
      {-0.0f, 0x8000},
      {std::ldexp(1.0f, -24), 0x0001},         // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},         // exactly half of it: tie to even (0)
      {std::ldexp(3.0f, -25), 0x0002},         // 1.5 units: tie to even (2)
      {std::ldexp(1.0f, -14), 0x0400},         // smallest normal
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie to even downwards
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},  // tie to even upwards
      {1e9f, 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(F16Of(c.in), c.out) << c.in;
    EXPECT_EQ(f32_to_f16_software(c.in), c.out) << c.in;
  }
  const uint16_t nan = F16Of(std::numeric_limits<float>::quiet_NaN());
  // A NaN has all exponent bits set and a non-zero mantissa; with a zero mantissa the same
  // exponent would mean infinity. The payload is left open here.
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x03FF, 0);
  EXPECT_TRUE(std::isnan(f16_to_f32(nan)));
  // Signalling NaN with only the lowest mantissa bit: quiet NaN, sign kept.
  EXPECT_EQ(f32_to_f16_software(std::bit_cast<float>(0xFF800001u)), 0xFE00);
}

TEST(QuantizedVector, F16WideningIsExactForEveryHalfAndRoundTrips) {
  // The counter is wider than the values it covers: a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float soft = f16_to_f32_software(static_cast<uint16_t>(h));
    const float hw = f16_to_f32(static_cast<uint16_t>(h));
    // Comparing bits instead of floats lets equal NaNs match and tells -0.0 from 0.0.
    ASSERT_EQ(std::bit_cast<uint32_t>(soft), std::bit_cast<uint32_t>(hw)) << std::hex << h;
    // Representable values come back unchanged (NaNs come back quiet).
    const uint16_t back = f32_to_f16_software(soft);
    if (std::isnan(soft)) {
      // 0x0200 is the quiet bit, and the rest of the payload must survive: 0x7C01 comes back as
      // 0x7E01.
      ASSERT_EQ(back, h | 0x0200) << std::hex << h;
    } else {
      ASSERT_EQ(back, h) << std::hex << h;
    }
  }
}

// BF16 is the upper half of a 32-bit float with 7 mantissa bits, so values just above 1.0 are 2^-7
// apart and 1.00390625 = 1 + 2^-8 is a tie. The largest float has all its lower bits set and
// therefore rounds up to infinity.
TEST(QuantizedVector, Bf16ConversionTable) {
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {
      {1.0f, 0x3F80},
      {1.00390625f, 0x3F80},  // halfway between 0x3F80 and 0x3F81: even
      {1.01171875f, 0x3F82},  // halfway between 0x3F81 and 0x3F82: even
      {std::numeric_limits<float>::max(), 0x7F80},
      {std::bit_cast<float>(0x7F800001u), 0x7FC0},  // signalling NaN, lowest bit only
      {-0.0f, 0x8000},
  };
  for (const Case& c : cases) EXPECT_EQ(Bf16Of(c.in), c.out) << c.in;
  const QuantizedVector v = QuantizedVector::from_f32({1.5f, -2.25f, 3.0e38f}, Precision::BF16);
  const std::vector<float> back = v.to_f32();
  for (size_t i = 0; i < back.size(); ++i) {
    // Widening only appends 16 zero bits: 1.5 is stored as 0x3FC0 and comes back as 0x3FC00000.
    EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), uint32_t{v.bits16()[i]} << 16);
  }
}

TEST(QuantizedVector, FormsLengthsCloneAndArrayPaths) {
  // 37 = 4 * 8 + 5, so a conversion that takes eight values at a time also has a remainder to
  // handle.
  std::vector<float> values(37);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.37f * float(i) - 5.0f;
  for (Precision p : {Precision::F32, Precision::F16, Precision::BF16}) {
    const QuantizedVector v = QuantizedVector::from_f32(values, p);
    EXPECT_EQ(v.precision(), p);
    EXPECT_EQ(v.size(), values.size());
    const QuantizedVector c = v.clone();
    EXPECT_EQ(c, v);
    if (p == Precision::F32) {
      // A clone must own its storage: equal contents at a different address.
      EXPECT_NE(c.f32().data(), v.f32().data());
      EXPECT_EQ(v.to_f32(), values);
    } else {
      EXPECT_NE(c.bits16().data(), v.bits16().data());
      // The array path (F16C where present) equals the per-element software path.
      for (size_t i = 0; i < values.size(); ++i) {
        const uint16_t expect =
            p == Precision::F16 ? f32_to_f16_software(values[i]) : f32_to_bf16(values[i]);
        EXPECT_EQ(v.bits16()[i], expect);
      }
    }
  }
  const QuantizedVector empty;
  EXPECT_TRUE(empty.is_f32());
  EXPECT_EQ(empty.size(), 0u);
}

TEST(QuantizedVector, Normalization) {
  const QuantizedVector v = QuantizedVector::from_f32_normalized({3.0f, 4.0f}, Precision::F32);
  EXPECT_EQ(v.f32()[0], 3.0f / 5.0f);
  EXPECT_EQ(v.f32()[1], 4.0f / 5.0f);
  // A norm of 0 cannot be divided by, so the vector has to stay all zeros instead of turning into
  // NaNs.
  const QuantizedVector zero = QuantizedVector::from_f32_normalized({0, 0, 0}, Precision::F16);
  EXPECT_EQ(zero.to_f32(), std::vector<float>(3, 0.0f));
  EXPECT_EQ(cosine_distance_quantized(zero, v), 1.0f);
  const QuantizedVector nan =
      QuantizedVector::from_f32_normalized({std::nanf(""), 1.0f}, Precision::F32);
  // The checked coordinate was 1.0 on input; it becomes NaN because the NaN beside it makes the
  // norm NaN.
  EXPECT_TRUE(std::isnan(nan.f32()[1]));
}

TEST(QuantizedVector, MixedPrecisionDistancesEqualTheWidenedForms) {
  std::vector<float> a(200), b(200);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = std::sin(float(i));
    b[i] = std::cos(float(i) * 0.7f);
  }
  const QuantizedVector fb = QuantizedVector::from_f32(b, Precision::F32);
  for (Precision p : {Precision::F16, Precision::BF16}) {
    const QuantizedVector qa = QuantizedVector::from_f32(a, p);
    // The reference uses the widened values, not a, because qa already lost precision when it was
    // built. Comparing with a would measure that rounding instead of the distance code.
    const std::vector<float> wa = qa.to_f32();
    const DistanceKernel k = CACHED_KERNEL();
    EXPECT_EQ(dot_product_quantized(qa, fb), k.dot_product(wa, b));
    EXPECT_EQ(cosine_distance_quantized(qa, fb), k.cosine_distance(wa, b));
    // The 32-bit vector is on the left this time, so the other argument order is covered too. The
    // quantized function returns the root, the kernel the square.
    EXPECT_EQ(euclidean_distance_quantized(fb, qa), std::sqrt(k.l2_squared(b, wa)));
    // Both sides 16-bit, different forms.
    const QuantizedVector qb = QuantizedVector::from_f32(b, Precision::BF16);
    EXPECT_EQ(dot_product_quantized(qa, qb), k.dot_product(wa, qb.to_f32()));
  }
}

}  // namespace
}  // namespace lirndb_index

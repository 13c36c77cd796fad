// QuantizedVector: a stored vector, either its f32 values or a 16-bit form
// (IEEE 754 binary16 or bfloat16) at half the memory. Conversions round to
// nearest, ties to even; F16C is used where the processor has it and an
// equal software conversion everywhere else.
//
// Invariants: the tag equals the Precision byte of the form; exactly one of
// the two arrays is in use; the F32 form is contiguous (element i at i).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lirndb_index {

// Storage form of a vector. An absent precision in a configuration means F32.
enum class Precision : uint8_t { F32 = 0, F16 = 1, BF16 = 2 };

// Scalar conversions. The *_software forms need no F16C; f32_to_f16
// and f16_to_f32 use F16C when present and equal the software forms for every
// input. NaNs stay NaNs (quiet, upper mantissa bits kept).
uint16_t f32_to_f16_software(float x);
// Inline: the kernels widen with it element by element.
inline float f16_to_f32_software(uint16_t h) {
  // Branch-free: place the half's exponent and mantissa under an f32 exponent
  // offset by 224 and scale by 2^-112 (exact; also maps infinity and NaN, and
  // the multiply quiets a signalling NaN as the hardware does). Subnormal
  // halves m * 2^-24 are instead formed exactly as (0.5 + m * 2^-24) - 0.5.
  const uint32_t w = static_cast<uint32_t>(h) << 16;
  const uint32_t sign = w & 0x80000000u;
  const uint32_t two_w = w + w;
  const float normalized = std::bit_cast<float>((two_w >> 4) + (0xE0u << 23)) * 0x1.0p-112f;
  const float denormalized = std::bit_cast<float>((two_w >> 17) | (126u << 23)) - 0.5f;
  const uint32_t magnitude = two_w < (1u << 27) ? std::bit_cast<uint32_t>(denormalized)
                                                : std::bit_cast<uint32_t>(normalized);
  return std::bit_cast<float>(sign | magnitude);
}
uint16_t f32_to_f16(float x);
float f16_to_f32(uint16_t h);
uint16_t f32_to_bf16(float x);
float bf16_to_f32(uint16_t h);

// True when the processor has F16C (checked once).
bool has_f16c();
// Hardware conversions; must only be called when has_f16c().
uint16_t f32_to_f16_f16c(float x);
float f16_to_f32_f16c(uint16_t h);

// Array conversions (n elements), hardware where present.
void f32_to_f16_array(const float* src, uint16_t* dst, size_t n);
void f16_to_f32_array(const uint16_t* src, float* dst, size_t n);
void f32_to_bf16_array(const float* src, uint16_t* dst, size_t n);
void bf16_to_f32_array(const uint16_t* src, float* dst, size_t n);

class QuantizedVector {
 public:
  // An F32 vector of length 0.
  QuantizedVector() = default;

  // The vector in the given form. F32 takes the array without copying; the
  // 16-bit forms convert element by element into one new array.
  static QuantizedVector from_f32(std::vector<float> values, Precision precision);
  // Scaled to unit L2 norm first (norm folded one term at a time from -0.0;
  // each element divided by the norm). A norm below 1e-10 stores the array
  // unchanged; a NaN norm gives NaN elements.
  static QuantizedVector from_f32_normalized(std::vector<float> values, Precision precision);

  // A new contiguous f32 array: F16 exactly widened, BF16 bits in the upper
  // half of each f32.
  std::vector<float> to_f32() const;
  // Writes size() floats into `out` (which must hold size() elements).
  void to_f32_into(float* out) const;
  // Deep copy in the same form.
  QuantizedVector clone() const { return *this; }

  Precision precision() const { return precision_; }
  bool is_f32() const { return precision_ == Precision::F32; }
  size_t size() const { return precision_ == Precision::F32 ? f32_.size() : bits_.size(); }
  bool empty() const { return size() == 0; }
  // The f32 payload; empty unless is_f32().
  std::span<const float> f32() const { return f32_; }
  // The 16-bit payload; empty when is_f32().
  std::span<const uint16_t> bits16() const { return bits_; }

  friend bool operator==(const QuantizedVector&, const QuantizedVector&) = default;

 private:
  Precision precision_ = Precision::F32;
  std::vector<float> f32_;
  std::vector<uint16_t> bits_;
};

// Precision-aware distances over any two stored vectors, through
// CACHED_KERNEL(). F32 pairs are read in place; otherwise both operands are
// widened to f32 first, so a mixed pair equals the distance of the to_f32
// forms. Unequal lengths work over the shorter one (see simd_distance.h).
float dot_product_quantized(const QuantizedVector& a, const QuantizedVector& b);
float cosine_distance_quantized(const QuantizedVector& a, const QuantizedVector& b);
float euclidean_distance_quantized(const QuantizedVector& a, const QuantizedVector& b);

}  // namespace lirndb_index

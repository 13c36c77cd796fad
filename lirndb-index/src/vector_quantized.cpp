/*
 * Converts between f32 and two 16-bit formats, binary16 and bfloat16, and builds vectors stored in
 * one of the three. Binary16 goes through F16C instructions or software, as has_f16c() decides at
 * run time, while bfloat16 needs only shifts and a rounding step. QuantizedVector fills either
 * f32_ or bits_ according to precision_, and its readers must branch on the same field. The
 * distance functions hand both operands to the cached kernel in their stored form.
 */
#include "lirndb-index/src/vector_quantized.h"

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cmath>

#include "lirndb-index/src/simd_distance.h"

namespace lirndb_index {

// ---------------------------------------------------------------------------
// binary16 in software. Bits of x: sign s, exponent field e (8 bits), mantissa
// m (23 bits). Round to nearest, ties to even, as the hardware does.

uint16_t f32_to_f16_software(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exp_field = (bits >> 23) & 0xFFu;
  const uint32_t mantissa = bits & 0x7FFFFFu;

  if (exp_field == 0xFFu) {
    if (mantissa == 0) return static_cast<uint16_t>(sign | 0x7C00u);
    // The quiet bit keeps a NaN a NaN: a payload held only in the low 13 bits shifts out to zero,
    // and without 0x0200 the result would read as infinity.
    return static_cast<uint16_t>(sign | 0x7C00u | 0x0200u | (mantissa >> 13));
  }
  const int exponent = static_cast<int>(exp_field) - 127;
  if (exponent >= 16) return static_cast<uint16_t>(sign | 0x7C00u);
  if (exponent >= -14) {
    // Moves the exponent bias from 127 to 15: 1.0 has exponent 0 and gives 15 << 10 = 0x3C00.
    // Rounding 65520 up turns 0x7BFF into 0x7C00, the carry running from mantissa into exponent.
    uint32_t h = (static_cast<uint32_t>(exponent + 15) << 10) | (mantissa >> 13);
    // Round bit is mantissa bit 12; sticky bits 0..11; bit 13 is the kept LSB.
    if ((mantissa & 0x1000u) != 0 && (mantissa & 0x2FFFu) != 0) ++h;  // carry may reach infinity
    return static_cast<uint16_t>(sign | h);
  }
  // Exponent -25 is the last that can still round up: exactly 2^-25 is a tie between 0 and the
  // smallest subnormal and goes to the even 0, anything above it gives 1. Smaller values become
  // signed zero.
  if (exponent >= -25) {
    // Value = M * 2^(exponent - 23) with the implicit one; the subnormal unit
    // is 2^-24, so the half mantissa is M >> shift with shift in [14, 24].
    const uint32_t full = mantissa | 0x800000u;
    // For 2^-24 the shift is 23, and 0x800000 >> 23 = 1, the smallest subnormal.
    const int shift = -exponent - 1;
    uint32_t h = full >> shift;
    const uint32_t round_bit = (full >> (shift - 1)) & 1u;
    const uint32_t sticky = full & ((1u << (shift - 1)) - 1u);
    if (round_bit != 0 && (sticky != 0 || (h & 1u) != 0)) ++h;  // may become the smallest normal
    return static_cast<uint16_t>(sign | h);
  }
  return static_cast<uint16_t>(sign);
}

// The probe runs once, on the first call; later calls only read the stored answer.
bool has_f16c() {
  static const bool present = [] {
    // F16C is read from CPUID directly: not every compiler accepts the name
    // in __builtin_cpu_supports. AVX there also means the OS saves YMM state.
    __builtin_cpu_init();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return __builtin_cpu_supports("avx") && (ecx & bit_F16C) != 0;
  }();
  return present;
}

// The target attribute allows these instructions in this one function whatever the rest is built
// for, so call it only once has_f16c() is true; a CPU without them faults.
__attribute__((target("avx,f16c"))) uint16_t f32_to_f16_f16c(float x) {
  const __m128i r = _mm_cvtps_ph(_mm_set_ss(x), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return static_cast<uint16_t>(_mm_extract_epi16(r, 0));
}

__attribute__((target("avx,f16c"))) float f16_to_f32_f16c(uint16_t h) {
  return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
}

uint16_t f32_to_f16(float x) {
  return has_f16c() ? f32_to_f16_f16c(x) : f32_to_f16_software(x);
}
float f16_to_f32(uint16_t h) {
  return has_f16c() ? f16_to_f32_f16c(h) : f16_to_f32_software(h);
}

uint16_t f32_to_bf16(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  // Keeps a NaN whose payload sits wholly in the dropped half from turning into infinity, and
  // returns before the rounding below could carry out of the exponent.
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((bits >> 16) | 0x0040u);
  // Ties go to even: 0x3F808000 stays 0x3F80, 0x3F818000 becomes 0x3F82. The largest finite f32
  // rounds up to 0x7F80, infinity.
  uint32_t h = bits >> 16;
  // Round bit 15; sticky bits 0..14; bit 16 is the kept LSB.
  if ((bits & 0x8000u) != 0 && (bits & 0x17FFFu) != 0) ++h;
  return static_cast<uint16_t>(h);
}

// Exact, since every bfloat16 value is an f32 with a zero lower half.
float bf16_to_f32(uint16_t h) {
  return std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
}

namespace {

__attribute__((target("avx,f16c"))) void F32ToF16F16c(const float* src, uint16_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h =
        _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  // The last n % 8 elements go one by one with the same rounding, so a value converts alike
  // wherever it stands; 19 elements make two blocks and three singles.
  for (; i < n; ++i) dst[i] = f32_to_f16_f16c(src[i]);
}

__attribute__((target("avx,f16c"))) void F16ToF32F16c(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) dst[i] = f16_to_f32_f16c(src[i]);
}

}  // namespace

void f32_to_f16_array(const float* src, uint16_t* dst, size_t n) {
  // The CPU check is made once per array, not per element.
  if (has_f16c()) return F32ToF16F16c(src, dst, n);
  for (size_t i = 0; i < n; ++i) dst[i] = f32_to_f16_software(src[i]);
}

void f16_to_f32_array(const uint16_t* src, float* dst, size_t n) {
  if (has_f16c()) return F16ToF32F16c(src, dst, n);
  for (size_t i = 0; i < n; ++i) dst[i] = f16_to_f32_software(src[i]);
}

void f32_to_bf16_array(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = f32_to_bf16(src[i]);
}

void bf16_to_f32_array(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(src[i]);
}

// ---------------------------------------------------------------------------
// QuantizedVector.

QuantizedVector QuantizedVector::from_f32(std::vector<float> values, Precision precision) {
  QuantizedVector v;
  switch (precision) {
    case Precision::F16:
      v.precision_ = Precision::F16;
      v.bits_.resize(values.size());
      f32_to_f16_array(values.data(), v.bits_.data(), values.size());
      break;
    case Precision::BF16:
      v.precision_ = Precision::BF16;
      v.bits_.resize(values.size());
      f32_to_bf16_array(values.data(), v.bits_.data(), values.size());
      break;
    default:
      v.precision_ = Precision::F32;
      // Full precision takes over the caller's buffer without copying the elements.
      v.f32_ = std::move(values);
      break;
  }
  return v;
}

QuantizedVector QuantizedVector::from_f32_normalized(std::vector<float> values,
                                                     Precision precision) {
  // Negative zero is the exact identity of float addition, so the first square enters the sum
  // unchanged.
  float sum = -0.0f;
  for (const float x : values) {
    const float t = x * x;
    sum += t;
  }
  const float norm = std::sqrt(sum);
  if (norm < kMinNorm) return from_f32(std::move(values), precision);  // zero vector kept as is
  // Scaling happens in f32, before any narrowing: {3, 4} has norm 5 and becomes {0.6, 0.8}. In a
  // 16-bit precision the stored length is therefore 1 only up to rounding.
  for (float& x : values) x = x / norm;
  return from_f32(std::move(values), precision);
}

// The caller provides room for size() floats at out; nothing here checks it.
void QuantizedVector::to_f32_into(float* out) const {
  switch (precision_) {
    case Precision::F16:
      f16_to_f32_array(bits_.data(), out, bits_.size());
      return;
    case Precision::BF16:
      bf16_to_f32_array(bits_.data(), out, bits_.size());
      return;
    default:
      std::copy(f32_.begin(), f32_.end(), out);
      return;
  }
}

std::vector<float> QuantizedVector::to_f32() const {
  std::vector<float> out(size());
  to_f32_into(out.data());
  return out;
}

// ---------------------------------------------------------------------------
// Precision-aware distances: the kernels widen 16-bit elements in registers,
// which equals widening both operands with to_f32 first.

float dot_product_quantized(const QuantizedVector& a, const QuantizedVector& b) {
  return CACHED_KERNEL().dot_product_stored(a, b);
}

float cosine_distance_quantized(const QuantizedVector& a, const QuantizedVector& b) {
  return CACHED_KERNEL().cosine_distance_stored(a, b);
}

float euclidean_distance_quantized(const QuantizedVector& a, const QuantizedVector& b) {
  // The kernel yields the squared distance, so the root is taken here.
  return std::sqrt(CACHED_KERNEL().l2_squared_stored(a, b));
}

}  // namespace lirndb_index

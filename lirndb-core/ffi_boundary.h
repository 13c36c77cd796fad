// The C boundary shared by both exported faces of the library (the database
// calls and the index calls): the fault boundary, the int32 count result,
// an overflow-checked multiply, the float input, and memory handed to the
// host (one buffer at a time, or several through one owner). Private to the library: it is neither
// installed nor part of a public header.
//
// Barrier rule: every export body runs inside guarded() (or guarded_void())
// with the export's own fault value, so nothing thrown inside (an allocation
// failure, a violated internal limit) reaches the host.
//
// Thread-safety: nothing here keeps state; the placeholders of empty results
// are never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace lirndb_core::ffi {

// Runs `body` and returns its result, or `fault` when it throws.
template <class R, class F>
R guarded(R fault, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fault;
  }
}

// guarded() for exports without a result: a fault is dropped.
template <class F>
void guarded_void(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// A count as an int32 result. Counts past INT32_MAX are reported as
// INT32_MAX: they must not read as -1 (failure) or wrap to a small number.
inline int32_t count_result(uint64_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(n > kMax ? kMax : n);
}

// n * m into *out, or false when the product does not fit in uint64_t.
inline bool checked_mul(uint64_t n, uint64_t m, uint64_t* out) {
  return !__builtin_mul_overflow(n, m, out);
}

// A view of `count` caller floats. Buffers that are not aligned for float are
// copied first, so floats are only ever read through aligned pointers.
// `count` must describe memory the caller owns: check a length against what
// the call accepts before building one, so that a wrong length is never read.
class FloatInput {
 public:
  FloatInput(const float* data, uint64_t count) {
    if (reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
      view_ = std::span<const float>(data, count);
    } else {
      copy_.resize(count);
      std::memcpy(copy_.data(), data, count * sizeof(float));
      view_ = copy_;
    }
  }
  FloatInput(const FloatInput&) = delete;
  FloatInput& operator=(const FloatInput&) = delete;

  std::span<const float> span() const { return view_; }
  const float* data() const { return view_.data(); }

 private:
  std::vector<float> copy_;
  std::span<const float> view_;
};

// What an empty returned array of T points at: never written, never freed
// (the release calls ignore length 0).
template <class T>
inline T empty_placeholder{};

// A heap copy of `text` plus a NUL, for the host to free with free(); its
// length (without the NUL) goes to *out_len when out_len is not null. Null,
// with *out_len untouched, when the text holds a NUL byte (the host could
// not tell where it ends). Throws std::bad_alloc when memory runs out.
inline char* return_text(std::string_view text, size_t* out_len) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  if (out_len != nullptr) *out_len = text.size();
  return p;
}

// A heap array of exactly values.size() elements, for the host to free with
// free() when its length is not 0; length 0 gives the non-null placeholder,
// which owns no memory. Throws std::bad_alloc when memory runs out.
template <class T>
T* return_array(std::span<const T> values) {
  if (values.empty()) return &empty_placeholder<T>;
  T* p = static_cast<T*>(std::malloc(values.size() * sizeof(T)));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, values.data(), values.size() * sizeof(T));
  return p;
}

// Hands `bytes` to the host as a buffer of exactly that length in *out and
// *out_len; length 0 gives the placeholder and 0.
inline void return_buffer(std::string_view bytes, uint8_t** out, size_t* out_len) {
  *out = return_array(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  *out_len = bytes.size();
}

// The buffers of one call that hands out several outputs. Every buffer made
// through it is freed again when the owner ends, unless the call reached
// hand_over(): a call that fails half way leaves the host nothing to free,
// and writes its outputs only after the last buffer was made.
//
// Not thread-safe: one owner belongs to the call that made it.
class ReturnedOutputs {
 public:
  ReturnedOutputs() = default;
  ReturnedOutputs(const ReturnedOutputs&) = delete;
  ReturnedOutputs& operator=(const ReturnedOutputs&) = delete;
  ~ReturnedOutputs() {
    if (handed_over_) return;
    for (void* p : owned_) std::free(p);
  }

  // return_text(), owned until hand_over(); null (nothing owned) as there.
  char* text(std::string_view text, size_t* out_len) { return own(return_text(text, out_len)); }

  // return_array(), owned until hand_over(); the placeholder of an empty
  // array owns no memory and is not taken.
  template <class T>
  T* array(std::span<const T> values) {
    T* p = return_array(values);
    return values.empty() ? p : own(p);
  }

  // return_buffer(), owned until hand_over().
  void buffer(std::string_view bytes, uint8_t** out, size_t* out_len) {
    *out = array(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    *out_len = bytes.size();
  }

  // From here on the host owns every buffer made through this owner.
  void hand_over() { handed_over_ = true; }

 private:
  template <class T>
  T* own(T* p) {
    if (p == nullptr) return p;
    try {
      owned_.push_back(p);
    } catch (...) {
      std::free(p);
      throw;
    }
    return p;
  }

  std::vector<void*> owned_;
  bool handed_over_ = false;
};

}  // namespace lirndb_core::ffi

// IndexResult<T>: a success value or an error message. The vector index
// reports failures as formatted message texts (for example "Vector dimension
// mismatch: expected 128, got 127"); no exception leaves the index.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace lirndb_index {

struct IndexError {
  std::string message;
};

template <class T>
class [[nodiscard]] IndexResult {
 public:
  IndexResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  IndexResult(IndexError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).message;
  }

 private:
  std::variant<T, IndexError> v_;
};

template <>
class [[nodiscard]] IndexResult<void> {
 public:
  IndexResult() = default;
  IndexResult(IndexError error) : err_(std::move(error.message)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const {
    assert(!ok_);
    return err_;
  }

 private:
  std::string err_;
  bool ok_ = true;
};

using IndexStatus = IndexResult<void>;

}  // namespace lirndb_index

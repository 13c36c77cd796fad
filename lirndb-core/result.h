// Result<T>: a success value or a LirnDBError. Errors are values; no
// exception crosses a layer boundary. Status is Result<void>.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "lirndb-core/error.h"

namespace lirndb_core {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(LirnDBError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const LirnDBError& error() const& { assert(!ok()); return std::get<1>(v_); }
  LirnDBError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, LirnDBError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(LirnDBError error) : err_(std::move(error)), ok_(false) {}  // NOLINT: implicit by design

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const LirnDBError& error() const& { assert(!ok_); return err_; }
  LirnDBError&& error() && { assert(!ok_); return std::move(err_); }

 private:
  LirnDBError err_ = LirnDBError::Internal("");
  bool ok_ = true;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace lirndb_core

#define LIRNDB_CONCAT_INNER_(a, b) a##b
#define LIRNDB_CONCAT_(a, b) LIRNDB_CONCAT_INNER_(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define LIRNDB_RETURN_IF_ERROR(expr)                                  \
  do {                                                                \
    auto&& lirndb_status_ = (expr);                                   \
    if (!lirndb_status_.ok()) return std::move(lirndb_status_).error(); \
  } while (0)

// `LIRNDB_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define LIRNDB_ASSIGN_OR_RETURN(lhs, expr) \
  LIRNDB_ASSIGN_OR_RETURN_IMPL_(LIRNDB_CONCAT_(lirndb_result_, __LINE__), lhs, expr)
#define LIRNDB_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return std::move(tmp).error();       \
  lhs = std::move(tmp).value()

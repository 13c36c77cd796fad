// Expected<T, E>: a success value or an error value, for the bulk program's
// code. Errors are values here too; nothing below main throws on bad input.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace lirndb_tools {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // Any error that E can be built from converts implicitly, so that a
  // ToolsError can be returned where the general error is expected.
  template <class G, std::enable_if_t<!std::is_same_v<std::decay_t<G>, T> &&
                                          !std::is_same_v<std::decay_t<G>, Expected> &&
                                          std::is_constructible_v<E, G&&>,
                                      int> = 0>
  Expected(G&& error) : v_(std::in_place_index<1>, std::forward<G>(error)) {}  // NOLINT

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

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G, std::enable_if_t<!std::is_same_v<std::decay_t<G>, Expected> &&
                                          std::is_constructible_v<E, G&&>,
                                      int> = 0>
  Expected(G&& error) : v_(std::in_place_index<1>, std::forward<G>(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace lirndb_tools

#define LIRNDB_TOOLS_CONCAT_INNER_(a, b) a##b
#define LIRNDB_TOOLS_CONCAT_(a, b) LIRNDB_TOOLS_CONCAT_INNER_(a, b)

// Returns the error of a failed Expected from the enclosing function.
#define LIRNDB_TOOLS_TRY(expr)                                              \
  do {                                                                      \
    auto&& lirndb_tools_st_ = (expr);                                       \
    if (!lirndb_tools_st_.ok()) return std::move(lirndb_tools_st_).error(); \
  } while (0)

// `LIRNDB_TOOLS_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define LIRNDB_TOOLS_ASSIGN_OR_RETURN(lhs, expr) \
  LIRNDB_TOOLS_ASSIGN_OR_RETURN_IMPL_(LIRNDB_TOOLS_CONCAT_(lirndb_tools_r_, __LINE__), lhs, expr)
#define LIRNDB_TOOLS_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                        \
  if (!tmp.ok()) return std::move(tmp).error();             \
  lhs = std::move(tmp).value()

// Expected<T, E>: a success value or an error value. This is the one result
// template of the tree; each component names its own error type through an
// alias (lirndb_core::Result for LirnDBError, lirndb_index::IndexResult for
// message texts, lirndb_tools::ToolsResult / Outcome for the program).
//
// Construction:
//   - from a T: success;
//   - from Unexpected<G> when E can be built from G: failure;
//   - from any other G that E can be built from: failure, implicitly, when
//     T cannot be built from G. When both could (a text where T is a string
//     or holds one), the conversion is refused at compile time: wrap the
//     error in Unexpected or build the T explicitly.
//
// Errors are values: nothing here throws, value() and error() assert the
// state in debug builds. Not synchronised: one Expected is owned by one thread
// at a time, like any value.
//
// Propagation (works for every alias, across error types that convert):
//   LIRNDB_RETURN_IF_ERROR(f());           returns f()'s error, if any;
//   LIRNDB_ASSIGN_OR_RETURN(auto x, g());  binds g()'s value or returns its error.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lirndb_core {

// Marks a value as the error of an Expected: `return Unexpected<E>{e};`.
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

namespace expected_detail {

template <class G>
struct is_unexpected : std::false_type {};
template <class G>
struct is_unexpected<Unexpected<G>> : std::true_type {};

template <class T, class E, class G>
inline constexpr bool error_candidate_v =
    !std::is_same_v<std::remove_cvref_t<G>, T> && !is_unexpected<std::remove_cvref_t<G>>::value &&
    std::is_constructible_v<E, G&&>;

// True when a bare G converts implicitly to the error E of Expected<T, E>.
template <class T, class E, class G>
inline constexpr bool implicit_error_v =
    error_candidate_v<T, E, G> && !std::is_constructible_v<T, G&&>;

// True when a bare G could be either a T or an E: refused as ambiguous.
template <class T, class E, class G>
inline constexpr bool ambiguous_v = error_candidate_v<T, E, G>&& std::is_constructible_v<T, G&&>;

}  // namespace expected_detail

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(Unexpected<G> u)
      : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
  template <class G>
  requires(!std::is_same_v<std::remove_cvref_t<G>, Expected> &&
           expected_detail::implicit_error_v<T, E, G>) Expected(G&& error)
      : v_(std::in_place_index<1>, std::forward<G>(error)) {}  // NOLINT
  template <class G>
  requires(!std::is_same_v<std::remove_cvref_t<G>, Expected> &&
           expected_detail::ambiguous_v<T, E, G>) Expected(G&& error)
  = delete;  // value or error? Say which (Unexpected, or T(...)).
  // From another Expected whose value and error build these (explicit when
  // either conversion is).
  template <class U, class G>
  requires(!std::is_same_v<Expected<U, G>, Expected> && std::is_constructible_v<T, U&&> &&
           std::is_constructible_v<E, G&&>) explicit(!std::is_convertible_v<U&&, T> ||
                                                     !std::is_convertible_v<G&&, E>)
      Expected(Expected<U, G>&& o)
      : v_(o.ok() ? std::variant<T, E>(std::in_place_index<0>, std::move(o).value())
                  : std::variant<T, E>(std::in_place_index<1>, std::move(o).error())) {}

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
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(Unexpected<G> u)
      : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
  template <class G>
  requires(!std::is_same_v<std::remove_cvref_t<G>, Expected> &&
           expected_detail::error_candidate_v<void, E, G>) Expected(G&& error)
      : v_(std::in_place_index<1>, std::forward<G>(error)) {}  // NOLINT
  // From another Expected<void, G> whose error builds E (explicit when that
  // conversion is): `Status s = Status(write_all(fd, bytes));`.
  template <class G>
  requires(!std::is_same_v<G, E> &&
           std::is_constructible_v<E, G&&>) explicit(!std::is_convertible_v<G&&, E>)
      Expected(Expected<void, G>&& o)
      : v_(o.ok() ? std::variant<std::monostate, E>()
                  : std::variant<std::monostate, E>(std::in_place_index<1>, std::move(o).error())) {
  }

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

}  // namespace lirndb_core

#define LIRNDB_CONCAT_INNER_(a, b) a##b
#define LIRNDB_CONCAT_(a, b) LIRNDB_CONCAT_INNER_(a, b)

// Returns the error of a failed Expected from the enclosing function.
#define LIRNDB_RETURN_IF_ERROR(expr)                                                               \
  do {                                                                                             \
    auto&& lirndb_status_ = (expr);                                                                \
    if (!lirndb_status_.ok()) {                                                                    \
      return ::lirndb_core::Unexpected<std::decay_t<decltype(std::move(lirndb_status_).error())>>{ \
          std::move(lirndb_status_).error()};                                                      \
    }                                                                                              \
  } while (0)

// `LIRNDB_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define LIRNDB_ASSIGN_OR_RETURN(lhs, expr) \
  LIRNDB_ASSIGN_OR_RETURN_IMPL_(LIRNDB_CONCAT_(lirndb_result_, __LINE__), lhs, expr)
#define LIRNDB_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                 \
  auto tmp = (expr);                                                                  \
  if (!tmp.ok()) {                                                                    \
    return ::lirndb_core::Unexpected<std::decay_t<decltype(std::move(tmp).error())>>{ \
        std::move(tmp).error()};                                                      \
  }                                                                                   \
  lhs = std::move(tmp).value()

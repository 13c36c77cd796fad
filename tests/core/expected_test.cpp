#include "lirndb-core/expected.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "lirndb-core/posix_file.h"
#include "lirndb-core/result.h"

namespace lirndb_core {
namespace {

// An error type of another component that a wider one is built from, like
// the program's file-reader errors and its general error.
struct NarrowError {
  int code;
};
struct WideError {
  WideError(NarrowError n) : text("narrow " + std::to_string(n.code)) {}  // NOLINT
  std::string text;
};

Expected<int, NarrowError> parse(int x) {
  if (x < 0) return NarrowError{x};
  return x * 10;
}

Expected<int, WideError> parse_twice(int a, int b) {
  LIRNDB_ASSIGN_OR_RETURN(int x, parse(a));
  LIRNDB_ASSIGN_OR_RETURN(int y, parse(b));
  return x + y;
}

// Text errors, as the index uses them: the text has to be marked.
Expected<std::string, std::string> name_of(int id) {
  if (id == 0) return Unexpected{std::string("no such id")};
  return std::string("node") + std::to_string(id);
}

Expected<void, std::string> check_name(int id) {
  LIRNDB_RETURN_IF_ERROR(name_of(id));
  return {};
}

TEST(Expected, PropagatesAcrossErrorTypes) {
  EXPECT_EQ(parse_twice(1, 2).value(), 30);
  EXPECT_EQ(parse_twice(1, -7).error().text, "narrow -7");
  EXPECT_EQ(parse_twice(-3, -7).error().text, "narrow -3");  // the first error wins
}

TEST(Expected, TextErrorsAreMarkedNotGuessed) {
  EXPECT_EQ(name_of(4).value(), "node4");
  EXPECT_EQ(name_of(0).error(), "no such id");
  EXPECT_TRUE(check_name(1).ok());
  EXPECT_EQ(check_name(0).error(), "no such id");
  // A bare text could be the value or the error: refused at compile time.
  using Ambiguous = Expected<std::variant<bool, std::string>, std::string>;
  static_assert(!std::is_constructible_v<Ambiguous, std::string>);
  static_assert(std::is_constructible_v<Ambiguous, Unexpected<std::string>>);
  // Where only the error can be built from it, the conversion is implicit.
  static_assert(std::is_convertible_v<LirnDBError, Result<std::string>>);
}

TEST(Expected, SystemErrorsBecomeStorageErrors) {
  struct Case {
    SysStatus in;
    std::optional<LirnDBError> out;
  };
  const Case cases[] = {{SysStatus(), std::nullopt},
                        {SysStatus(errno_code(ENOSPC)), LirnDBError::FromErrno(ENOSPC)}};
  for (const Case& c : cases) {
    SysStatus in = c.in;
    const Status st = Status(std::move(in));
    ASSERT_EQ(st.ok(), !c.out.has_value());
    if (c.out) {
      EXPECT_EQ(st.error(), *c.out);
    }
  }
}

}  // namespace
}  // namespace lirndb_core

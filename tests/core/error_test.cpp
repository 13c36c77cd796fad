/*
 * Pins the message text and kind of each error variant through one table, then checks that errno
 * values and standard error codes turn into Io errors. Three small helpers chain Result and Status
 * through the propagation macros, so a failure deep in the chain has to surface at the outermost
 * caller.
 */
#include "lirndb-core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "lirndb-core/result.h"

namespace lirndb_core {
namespace {

using E = LirnDBError;

TEST(LirnDBError, EveryVariantRendersItsTemplate) {
  struct Case {
    LirnDBError err;
    E::Kind kind;
    const char* text;
  };
  // Rows follow the numeric order of Kind, since the loop compares each row's index with its kind;
  // a new variant's row goes at its own position, not simply at the end.
  const Case cases[] = {
      {E::Io("disk on fire"), E::Kind::Io, "IO error: disk on fire"},
      {E::Serialization("s"), E::Kind::Serialization, "Serialization error: s"},
      {E::DataCorruption("bad page", "wal.log:12", "restore"), E::Kind::DataCorruption,
       "Data corruption detected: bad page. Location: wal.log:12. Recommendation: restore"},
      {E::Corruption("c"), E::Kind::Corruption, "Corruption detected: c"},
      {E::KeyNotFound("k"), E::Kind::KeyNotFound, "Key not found: k"},
      {E::InvalidArgument("a"), E::Kind::InvalidArgument, "Invalid argument: a"},
      {E::InvalidTimestampRange("valid_from", 42, "too large", 1, 18446744073709551615ull),
       E::Kind::InvalidTimestampRange,
       "Invalid timestamp in valid_from: 42 is too large. Valid range: 1 to 18446744073709551615"},
      {E::InvalidTimestamp("t"), E::Kind::InvalidTimestamp, "Invalid timestamp: t"},
      {E::ResourceExhausted("r"), E::Kind::ResourceExhausted, "Resource exhausted: r"},
      {E::Internal("Transaction not found"), E::Kind::Internal,
       "Internal error: Transaction not found"},
      {E::Compaction("c"), E::Kind::Compaction, "Compaction error: c"},
      {E::Index("i"), E::Kind::Index, "Index error: i"},
      {E::Backup("b"), E::Kind::Backup, "Backup error: b"},
      {E::Validation("v"), E::Kind::Validation, "Validation error: v"},
      {E::InvalidData("d"), E::Kind::InvalidData, "Invalid data: d"},
      {E::InvalidReference("r"), E::Kind::InvalidReference, "Invalid reference: r"},
      {E::CircuitBreakerOpen("o"), E::Kind::CircuitBreakerOpen, "Circuit breaker open: o"},
      {E::WriteStallTimeout("w"), E::Kind::WriteStallTimeout, "Write stall timeout: w"},
      {E::SchemaEvolution("s"), E::Kind::SchemaEvolution, "Schema evolution error: s"},
      {E::Lock("held"), E::Kind::Lock, "Lock error: held"},
      {E::DatabaseLocked(), E::Kind::DatabaseLocked, "Database is locked by another process"},
      {E::WalEpochMismatch(3, 4), E::Kind::WalEpochMismatch, "WAL epoch mismatch: expected 3, got 4"},
      {E::SplitBrain("x"), E::Kind::SplitBrain, "Split-brain detected in WAL: x"},
  };
  // Together with the index check below, this proves full coverage: row i has kind i, so no kind
  // can be repeated or skipped while the lengths match.
  static_assert(sizeof(cases) / sizeof(cases[0]) == E::kVariantCount);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<size_t>(cases[i].err.kind()), i) << "declaration order";
    EXPECT_EQ(cases[i].err.kind(), cases[i].kind);
    EXPECT_EQ(cases[i].err.to_string(), cases[i].text);
  }
}

TEST(LirnDBError, IoFromErrnoCarriesTheSystemText) {
  // The expected wording is the C library's message for ENOENT, not text of this project.
  EXPECT_EQ(E::FromErrno(ENOENT).to_string(), "IO error: No such file or directory");
  EXPECT_EQ(E::FromErrorCode(std::make_error_code(std::errc::no_space_on_device)).kind(),
            E::Kind::Io);
}

Result<int> half(int x) {
  if (x % 2) return E::InvalidArgument("odd");
  return x / 2;
}

// Fails at either step: the macro returns early when x is odd, and the last line passes on the
// second result as it is.
Result<int> quarter(int x) {
  LIRNDB_ASSIGN_OR_RETURN(int h, half(x));
  return half(h);
}

Status check(int x) {
  // Drops the int on success and carries an error from Result<int> over into a Status.
  LIRNDB_RETURN_IF_ERROR(quarter(x));
  return OkStatus();
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3, so the first step succeeds and the error comes from the second.
  EXPECT_EQ(quarter(6).error().to_string(), "Invalid argument: odd");
  EXPECT_TRUE(check(4).ok());
  // 2 halves to 1, which is odd, so check leaves through its macro before reaching OkStatus.
  EXPECT_FALSE(check(2).ok());
}

}  // namespace
}  // namespace lirndb_core

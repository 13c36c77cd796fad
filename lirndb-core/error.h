// LirnDBError: the one error type of the storage engine and the database C
// interface. Every fallible operation returns its value or one LirnDBError.
//
// The variant order is the declaration order and is stable: code outside may
// switch on Kind. to_string() renders the fixed display template of the
// variant with its payload; those texts are part of the external contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace lirndb_core {

class LirnDBError {
 public:
  enum class Kind : uint8_t {
    Io = 0,
    Serialization,
    DataCorruption,
    Corruption,
    KeyNotFound,
    InvalidArgument,
    InvalidTimestampRange,
    InvalidTimestamp,
    ResourceExhausted,
    Internal,
    Compaction,
    Index,
    Backup,
    Validation,
    InvalidData,
    InvalidReference,
    CircuitBreakerOpen,
    WriteStallTimeout,
    SchemaEvolution,
    Lock,
    DatabaseLocked,
    WalEpochMismatch,
    SplitBrain,
  };
  static constexpr int kVariantCount = 23;

  // Constructors named after the variants. Texts are taken as they are.
  static LirnDBError Io(std::string os_text) { return {Kind::Io, std::move(os_text)}; }
  static LirnDBError Serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static LirnDBError DataCorruption(std::string details, std::string location,
                                    std::string recommendation);
  static LirnDBError Corruption(std::string m) { return {Kind::Corruption, std::move(m)}; }
  static LirnDBError KeyNotFound(std::string m) { return {Kind::KeyNotFound, std::move(m)}; }
  static LirnDBError InvalidArgument(std::string m) {
    return {Kind::InvalidArgument, std::move(m)};
  }
  // Rendered as field name, value, reason, minimum, maximum.
  static LirnDBError InvalidTimestampRange(std::string field, uint64_t value, std::string reason,
                                           uint64_t min, uint64_t max);
  static LirnDBError InvalidTimestamp(std::string m) {
    return {Kind::InvalidTimestamp, std::move(m)};
  }
  static LirnDBError ResourceExhausted(std::string m) {
    return {Kind::ResourceExhausted, std::move(m)};
  }
  static LirnDBError Internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static LirnDBError Compaction(std::string m) { return {Kind::Compaction, std::move(m)}; }
  static LirnDBError Index(std::string m) { return {Kind::Index, std::move(m)}; }
  static LirnDBError Backup(std::string m) { return {Kind::Backup, std::move(m)}; }
  static LirnDBError Validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static LirnDBError InvalidData(std::string m) { return {Kind::InvalidData, std::move(m)}; }
  static LirnDBError InvalidReference(std::string m) {
    return {Kind::InvalidReference, std::move(m)};
  }
  static LirnDBError CircuitBreakerOpen(std::string m) {
    return {Kind::CircuitBreakerOpen, std::move(m)};
  }
  static LirnDBError WriteStallTimeout(std::string m) {
    return {Kind::WriteStallTimeout, std::move(m)};
  }
  static LirnDBError SchemaEvolution(std::string m) {
    return {Kind::SchemaEvolution, std::move(m)};
  }
  static LirnDBError Lock(std::string m) { return {Kind::Lock, std::move(m)}; }
  static LirnDBError DatabaseLocked() { return {Kind::DatabaseLocked, {}}; }
  static LirnDBError WalEpochMismatch(uint64_t expected, uint64_t got);
  static LirnDBError SplitBrain(std::string m) { return {Kind::SplitBrain, std::move(m)}; }

  // I/O failures: the operating system's text for the error number.
  static LirnDBError FromErrno(int err);
  static LirnDBError FromErrorCode(const std::error_code& ec);
  // The same as FromErrorCode; lets a Result take the error of the POSIX
  // helpers (posix_file.h) through LIRNDB_RETURN_IF_ERROR.
  explicit LirnDBError(const std::error_code& ec) : LirnDBError(FromErrorCode(ec)) {}

  Kind kind() const { return kind_; }
  // The first text payload (the whole payload for single-text variants).
  const std::string& message() const { return text_; }
  // The display text, e.g. "Lock error: timed out".
  std::string to_string() const;

  friend bool operator==(const LirnDBError&, const LirnDBError&) = default;

 private:
  LirnDBError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string text2_;
  std::string text3_;
  uint64_t num1_ = 0;
  uint64_t num2_ = 0;
  uint64_t num3_ = 0;
};

}  // namespace lirndb_core

/*
 * Builds the error variants that need more than one text or a number, and renders every variant as
 * display text. The factories fill shared slots, three texts and three numbers, whose meaning
 * depends on the kind. to_string() reads them back by the same assignment, so a factory and its
 * template must change together. Operating system errors become text on entry; the numeric code is
 * not kept.
 */
#include "lirndb-core/error.h"

#include <cstring>

#include <fmt/format.h>

namespace lirndb_core {

LirnDBError LirnDBError::DataCorruption(std::string details, std::string location,
                                        std::string recommendation) {
  LirnDBError e(Kind::DataCorruption, std::move(details));
  e.text2_ = std::move(location);
  e.text3_ = std::move(recommendation);
  return e;
}

LirnDBError LirnDBError::InvalidTimestampRange(std::string field, uint64_t value,
                                               std::string reason, uint64_t min, uint64_t max) {
  // Slot order differs from parameter order: reason goes to text2_, while value, min and max fill
  // num1_ to num3_. Field "ts", value 5, reason "too small", min 10 and max 20 render as "Invalid
  // timestamp in ts: 5 is too small. Valid range: 10 to 20".
  LirnDBError e(Kind::InvalidTimestampRange, std::move(field));
  e.text2_ = std::move(reason);
  e.num1_ = value;
  e.num2_ = min;
  e.num3_ = max;
  return e;
}

LirnDBError LirnDBError::WalEpochMismatch(uint64_t expected, uint64_t got) {
  LirnDBError e(Kind::WalEpochMismatch, {});
  e.num1_ = expected;
  e.num2_ = got;
  return e;
}

LirnDBError LirnDBError::FromErrno(int err) {
  // strerror is not thread-safe; the error_category text is.
  return Io(std::generic_category().message(err));
}

// The text comes from the category ec carries, whereas FromErrno reads its number in the generic
// category.
LirnDBError LirnDBError::FromErrorCode(const std::error_code& ec) { return Io(ec.message()); }

// The switch has no default label, so compiler switch warnings can point out a Kind added without
// a template.
std::string LirnDBError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("IO error: {}", text_);
    case Kind::Serialization: return fmt::format("Serialization error: {}", text_);
    case Kind::DataCorruption:
      return fmt::format("Data corruption detected: {}. Location: {}. Recommendation: {}", text_,
                         text2_, text3_);
    case Kind::Corruption: return fmt::format("Corruption detected: {}", text_);
    case Kind::KeyNotFound: return fmt::format("Key not found: {}", text_);
    case Kind::InvalidArgument: return fmt::format("Invalid argument: {}", text_);
    case Kind::InvalidTimestampRange:
      return fmt::format("Invalid timestamp in {}: {} is {}. Valid range: {} to {}", text_, num1_,
                         text2_, num2_, num3_);
    case Kind::InvalidTimestamp: return fmt::format("Invalid timestamp: {}", text_);
    case Kind::ResourceExhausted: return fmt::format("Resource exhausted: {}", text_);
    case Kind::Internal: return fmt::format("Internal error: {}", text_);
    case Kind::Compaction: return fmt::format("Compaction error: {}", text_);
    case Kind::Index: return fmt::format("Index error: {}", text_);
    case Kind::Backup: return fmt::format("Backup error: {}", text_);
    case Kind::Validation: return fmt::format("Validation error: {}", text_);
    case Kind::InvalidData: return fmt::format("Invalid data: {}", text_);
    case Kind::InvalidReference: return fmt::format("Invalid reference: {}", text_);
    case Kind::CircuitBreakerOpen: return fmt::format("Circuit breaker open: {}", text_);
    case Kind::WriteStallTimeout: return fmt::format("Write stall timeout: {}", text_);
    case Kind::SchemaEvolution: return fmt::format("Schema evolution error: {}", text_);
    case Kind::Lock: return fmt::format("Lock error: {}", text_);
    // A fixed text, since DatabaseLocked() stores no payload.
    case Kind::DatabaseLocked: return "Database is locked by another process";
    case Kind::WalEpochMismatch:
      return fmt::format("WAL epoch mismatch: expected {}, got {}", num1_, num2_);
    case Kind::SplitBrain: return fmt::format("Split-brain detected in WAL: {}", text_);
  }
  // The cases cover all 23 kinds, so only a value outside the enumerators gets here.
  return "Internal error: unknown error kind";
}

}  // namespace lirndb_core

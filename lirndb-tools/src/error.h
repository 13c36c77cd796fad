// Errors of the bulk program.
//
// ToolsError is the error type of the file readers: eight variants, each with
// a fixed display text. Error is the general error value every command
// returns: a message and a chain of causes (outermost first), built from a
// ToolsError, a system I/O error or a formatted message, and wrapped in
// context messages on the way up. The entry prints it once (render_report).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lirndb-core/expected.h"

namespace lirndb_tools {

// A system I/O failure, holding the text the user sees.
class IoError {
 public:
  // "<system description> (os error N)".
  static IoError from_errno(int err);
  // A read that ended before the requested number of bytes.
  static IoError unexpected_eof() { return IoError("failed to fill whole buffer", 0); }
  // A write that made no progress.
  static IoError write_zero() { return IoError("failed to write whole buffer", 0); }
  // A file whose size does not fit a signed 64-bit length.
  static IoError length_overflow() { return IoError("memory map length overflows isize", 0); }
  // A path that names a FIFO, a device, a socket or a directory where a
  // regular file is needed; `quoted_path` is the path as messages show it.
  static IoError not_regular_file(std::string_view quoted_path) {
    return IoError(std::string(quoted_path) + " is not a regular file", 0);
  }

  const std::string& to_string() const { return text_; }
  int os_error() const { return errno_; }  // 0 when the failure did not come from the system

 private:
  IoError(std::string text, int err) : text_(std::move(text)), errno_(err) {}
  std::string text_;
  int errno_;
};

class ToolsError {
 public:
  enum class Kind {
    Io,
    InvalidFormat,
    DimensionMismatch,
    FileTooSmall,
    InvalidNpyHeader,
    Hnsw,
    Serialization,
    InvalidArgument,
  };

  ToolsError(IoError e) : kind_(Kind::Io), text_(e.to_string()), io_(std::move(e)) {}  // NOLINT
  static ToolsError Io(IoError e) { return ToolsError(std::move(e)); }
  static ToolsError InvalidFormat(std::string t) { return {Kind::InvalidFormat, std::move(t)}; }
  static ToolsError DimensionMismatch(uint64_t expected, uint64_t actual) {
    return {Kind::DimensionMismatch, {}, expected, actual};
  }
  static ToolsError FileTooSmall(uint64_t needed, uint64_t actual) {
    return {Kind::FileTooSmall, {}, needed, actual};
  }
  static ToolsError InvalidNpyHeader(std::string t) {
    return {Kind::InvalidNpyHeader, std::move(t)};
  }
  static ToolsError Hnsw(std::string t) { return {Kind::Hnsw, std::move(t)}; }
  static ToolsError Serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static ToolsError InvalidArgument(std::string t) { return {Kind::InvalidArgument, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The text payload (the system text for Io); empty for the two numeric variants.
  const std::string& text() const { return text_; }
  // `expected` / `needed`, and `actual`, of the numeric variants; 0 otherwise.
  uint64_t first() const { return a_; }
  uint64_t actual() const { return b_; }

  // The display text, e.g. "Dimension mismatch: expected 128, got 64".
  std::string to_string() const;
  // The variant name and payload, e.g. FileTooSmall { needed: 16, actual: 8 }.
  std::string debug_string() const;
  // The underlying cause: the system error of Io, null for every other variant.
  const IoError* source() const { return kind_ == Kind::Io ? &io_ : nullptr; }

 private:
  ToolsError(Kind k, std::string t, uint64_t a = 0, uint64_t b = 0)
      : kind_(k), text_(std::move(t)), io_(IoError::unexpected_eof()), a_(a), b_(b) {}

  Kind kind_;
  std::string text_;
  IoError io_;  // meaningful only for Io
  uint64_t a_ = 0;
  uint64_t b_ = 0;
};

template <class T>
using ToolsResult = lirndb_core::Expected<T, ToolsError>;

// The general error value: a message and its causes, outermost first.
class Error {
 public:
  Error(const ToolsError& e);  // NOLINT: message is the display text, causes its sources
  Error(const IoError& e) : message_(e.to_string()) {}  // NOLINT
  // An error from a formatted message, without causes.
  static Error msg(std::string message) { return Error(std::move(message), {}); }

  // Wraps this error: `message` becomes the message, the old message the
  // first cause, in front of the old causes.
  Error context(std::string message) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  Error(std::string m, std::vector<std::string> c)
      : message_(std::move(m)), causes_(std::move(c)) {}
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Outcome = lirndb_core::Expected<T, Error>;

// Adds `message` as context to a failed result; a success passes unchanged.
template <class T, class E>
Outcome<T> with_context(lirndb_core::Expected<T, E>&& r, std::string message) {
  if (r.ok()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
  return Error(std::move(r).error()).context(std::move(message));
}

// The final report: "Error: " and the message; then, when there are causes, a
// blank line, "Caused by:" and one line per cause (indented by four spaces
// when there is one, numbered "{:>5}: " when there are more; line breaks in a
// cause continue under its text); then a final line break.
std::string render_report(const Error& e);

}  // namespace lirndb_tools

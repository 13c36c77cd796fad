/*
 * Builds the words of a failure in stages. A system error number becomes an IoError, a ToolsError
 * adds its variant's prefix, and an Error carries the message plus its causes while callers wrap
 * it in context. render_report then lays the finished chain out as text.
 */
#include "lirndb-tools/src/error.h"

#include <fmt/format.h>

#include <cstring>

namespace lirndb_tools {

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(err, buf, sizeof(buf));
  // Error 2 gives "No such file or directory (os error 2)"; the number is also kept for
  // os_error().
  return IoError(fmt::format("{} (os error {})", text, err), err);
}

std::string ToolsError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + text_;
    case Kind::InvalidFormat:
      return "Invalid format: " + text_;
    case Kind::DimensionMismatch:
      return fmt::format("Dimension mismatch: expected {}, got {}", a_, b_);
    case Kind::FileTooSmall:
      return fmt::format("File too small: need {} bytes, got {}", a_, b_);
    case Kind::InvalidNpyHeader:
      return "Invalid NPY header: " + text_;
    case Kind::Hnsw:
      return "HNSW error: " + text_;
    case Kind::Serialization:
      return "Serialization error: " + text_;
    case Kind::InvalidArgument:
      return "Invalid argument: " + text_;
  }
  // Reached only if kind_ holds no listed value; a new Kind needs its own case above to get a
  // prefix.
  return text_;
}

std::string ToolsError::debug_string() const {
  // Indexed by the numeric value of Kind, so the order must match the enum and a new Kind needs
  // its name at the same position.
  static constexpr const char* kNames[] = {
      "Io",   "InvalidFormat", "DimensionMismatch", "FileTooSmall", "InvalidNpyHeader",
      "Hnsw", "Serialization", "InvalidArgument"};
  const char* name = kNames[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::DimensionMismatch:
      return fmt::format("{} {{ expected: {}, actual: {} }}", name, a_, b_);
    case Kind::FileTooSmall:
      return fmt::format("{} {{ needed: {}, actual: {} }}", name, a_, b_);
    default:
      return fmt::format("{}({:?})", name, text_);
  }
}

Error::Error(const ToolsError& e) : message_(e.to_string()) {
  // Only Io has a source, so its system text appears both inside the message and as the first
  // cause.
  if (const IoError* src = e.source()) causes_.push_back(src->to_string());
}

Error Error::context(std::string message) && {
  // The old message must move into the causes before it is overwritten. Message A with cause B,
  // wrapped in C, becomes message C with causes A, B.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

std::string render_report(const Error& e) {
  std::string out = "Error: " + e.message() + "\n";
  const auto& causes = e.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  const bool numbered = causes.size() > 1;
  // Seven is the width of the "{:>5}: " prefix, so continuation lines of a numbered cause align
  // under its text. Numbering starts at 0.
  const std::string indent(numbered ? 7 : 4, ' ');
  for (size_t i = 0; i < causes.size(); ++i) {
    out += numbered ? fmt::format("{:>5}: ", i) : indent;
    for (char c : causes[i]) {
      out.push_back(c);
      if (c == '\n') out += indent;
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace lirndb_tools

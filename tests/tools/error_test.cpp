// ToolsError texts, the general error value and the final report.
#include "lirndb-tools/src/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace lirndb_tools {
namespace {

// ToolsError's two renderings are pinned to exact literals: to_string() is prose, while
// debug_string() quotes text payloads and names numeric fields. A reworded message therefore fails
// here. The Io row also fixes the system's text and number for ENOENT.
TEST(ToolsErrorTest, DisplayTextOfEveryVariant) {
  const struct {
    ToolsError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {ToolsError::Io(IoError::from_errno(ENOENT)),
       "I/O error: No such file or directory (os error 2)",
       "Io(\"No such file or directory (os error 2)\")"},
      {ToolsError::InvalidFormat("x"), "Invalid format: x", "InvalidFormat(\"x\")"},
      {ToolsError::DimensionMismatch(128, 64), "Dimension mismatch: expected 128, got 64",
       "DimensionMismatch { expected: 128, actual: 64 }"},
      {ToolsError::FileTooSmall(512, 100), "File too small: need 512 bytes, got 100",
       "FileTooSmall { needed: 512, actual: 100 }"},
      {ToolsError::InvalidNpyHeader("h"), "Invalid NPY header: h", "InvalidNpyHeader(\"h\")"},
      {ToolsError::Hnsw("g"), "HNSW error: g", "Hnsw(\"g\")"},
      {ToolsError::Serialization("s"), "Serialization error: s", "Serialization(\"s\")"},
      {ToolsError::InvalidArgument("a"), "Invalid argument: a", "InvalidArgument(\"a\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // Only the Io variant wraps another error, so it alone must return a non-null source(); for
    // the rest the payload is already in the text.
    EXPECT_EQ(c.error.source() != nullptr, c.error.kind() == ToolsError::Kind::Io) << c.display;
  }
  // These three errors come from no errno, so their texts carry no "(os error N)" suffix.
  EXPECT_EQ(IoError::unexpected_eof().to_string(), "failed to fill whole buffer");
  EXPECT_EQ(IoError::write_zero().to_string(), "failed to write whole buffer");
  EXPECT_EQ(IoError::length_overflow().to_string(), "memory map length overflows isize");
}

TEST(ErrorTest, FormedFromToolsErrorIoErrorMessageAndContext) {
  const IoError enoent = IoError::from_errno(ENOENT);
  const Error io(ToolsError::Io(enoent));
  EXPECT_EQ(io.message(), "I/O error: " + enoent.to_string());
  // The Io text already embeds the system message, yet the source is still listed as a cause, so
  // that message appears twice.
  EXPECT_EQ(io.causes(), std::vector<std::string>{enoent.to_string()});

  const Error plain(ToolsError::InvalidFormat("x"));
  EXPECT_TRUE(plain.causes().empty());

  // Built straight from an IoError, the system text becomes the message itself, leaving nothing to
  // list as a cause.
  const Error sys(enoent);
  EXPECT_EQ(sys.message(), enoent.to_string());
  EXPECT_TRUE(sys.causes().empty());

  // context() replaces the message and pushes the old one to the front of the causes, so they run
  // from outermost to innermost.
  Error wrapped = Error(ToolsError::Io(enoent)).context("Failed to open vector file");
  EXPECT_EQ(wrapped.message(), "Failed to open vector file");
  EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{io.message(), enoent.to_string()}));
  wrapped = std::move(wrapped).context("outer");
  EXPECT_EQ(wrapped.causes().front(), "Failed to open vector file");

  Outcome<int> ok = with_context(ToolsResult<int>(7), "unused");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  // On failure the ToolsError becomes an Error before "ctx" is put on top, which leaves its
  // display text as the only cause; on success the text is ignored and the value passes through.
  Outcome<int> failed = with_context(ToolsResult<int>(ToolsError::InvalidArgument("a")), "ctx");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"Invalid argument: a"});
}

// The layout depends on the number of causes: none gives a single line, one gives an unnumbered
// entry indented by four spaces, and two give entries numbered from 0. Continuation lines align
// with the cause text, so numbered entries indent them by seven spaces.
TEST(ErrorTest, ReportLayoutForZeroOneAndTwoCauses) {
  const IoError enoent = IoError::from_errno(ENOENT);
  const std::string sys = enoent.to_string();
  const struct {
    Error error;
    std::string report;
  } cases[] = {
      {Error::msg("Search failed: boom"), "Error: Search failed: boom\n"},
      {Error(ToolsError::InvalidNpyHeader("Could not find 'shape'")),
       "Error: Invalid NPY header: Could not find 'shape'\n"},
      {Error(ToolsError::Io(enoent)),
       "Error: I/O error: " + sys + "\n\nCaused by:\n    " + sys + "\n"},
      {Error(ToolsError::Io(enoent)).context("Failed to open vector file"),
       "Error: Failed to open vector file\n\nCaused by:\n    0: I/O error: " + sys +
           "\n    1: " + sys + "\n"},
      // Line breaks inside a cause continue under the cause text.
      {Error::msg("first\nsecond").context("top"),
       "Error: top\n\nCaused by:\n    first\n    second\n"},
      {Error::msg("first\nsecond").context("mid").context("top"),
       "Error: top\n\nCaused by:\n    0: mid\n    1: first\n       second\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_report(c.error), c.report);
}

}  // namespace
}  // namespace lirndb_tools

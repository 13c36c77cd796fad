/*
 * Checks the JSON text of the backup manifest in both directions. The writer must reproduce the
 * golden files byte for byte, the reader must recover the same records from them, and a table then
 * fixes which other texts the reader accepts and the exact message for those it refuses.
 * golden_cases() ties the first two tests together: each name selects manifest_<name>.json, so a
 * changed record needs its file changed with it.
 */
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "lirndb-storage/src/backup.h"

namespace lirndb_storage {
namespace {

using namespace std::string_literals;
constexpr uint64_t kU64Max = ~0ull;

// A missing file gives an empty string and a recorded failure rather than an abort, since fatal
// assertions cannot be used in a function that returns a value. Binary mode keeps the bytes as
// stored, which the byte comparison depends on.
std::string read_golden(const std::string& name) {
  std::ifstream in(
      std::string(LIRNDB_SOURCE_DIR) + "/tests/storage/data/manifest_" + name + ".json",
      std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The values are positional, in the order in which the array form of the manifest lists them, so
// swapping the two neighbouring integers would still compile. The fraction .123456 in the text
// matches the last six digits of the microsecond timestamp.
BackupMetadata plain() {
  return {1765790000123456,
          "2025-12-15T09:13:20.123456+00:00",
          20480,
          3,
          "2.0.4",
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
          "/var/lib/app/db"};
}

// The same records as tests/storage/data/manifest_golden.py.
std::vector<std::pair<std::string, BackupMetadata>> golden_cases() {
  // The s suffix on the checksum text keeps its embedded NUL; as a plain literal the string would
  // end there and the characters after it would go untested.
  BackupMetadata escapes{kU64Max,
                         "2025-06-01T12:00:00+02:00",
                         0,
                         kU64Max,
                         "quote \" backslash \\ slash /",
                         "tab\tnl\ncr\rbs\bff\f nul\0 unit\x1f del\x7f"s,
                         "/données/日本/🙂 é"};
  BackupMetadata lossy = plain();
  // The path holds bytes that are not valid UTF-8. The literal is split before "end" because e is
  // a hex digit and would otherwise be read as part of the \x80 escape.
  lossy.source_path =
      "/db/\xff\xc3(\xe6\x97x\xf0\x9f\x99\xed\xa0\x80"
      "end";
  return {{"plain", plain()}, {"escapes", escapes}, {"lossy", lossy}};
}

TEST(BackupManifest, WriterMatchesAnIndependentJsonWriterByteForByte) {
  for (const auto& [name, meta] : golden_cases()) {
    auto text = meta.to_json();
    ASSERT_TRUE(text.ok()) << name;
    EXPECT_EQ(*text, read_golden(name)) << name;
  }
}

TEST(BackupManifest, ReaderRoundTripsTheGoldenTexts) {
  for (const auto& [name, meta] : golden_cases()) {
    auto back = BackupMetadata::from_json(read_golden(name));
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().message();
    BackupMetadata want = meta;
    // Invalid bytes are replaced on writing, so this record cannot come back as it was. A lone
    // byte or a cut-off sequence gives one U+FFFD, so \xe6\x97 before x gives one, while
    // \xed\xa0\x80, an encoded surrogate, gives three. With one for \xf0\x9f\x99, that makes four
    // before "end".
    if (name == "lossy") want.source_path = "/db/\uFFFD\uFFFD(\uFFFDx\uFFFD\uFFFD\uFFFD\uFFFDend";
    EXPECT_EQ(*back, want) << name;
  }
}

TEST(BackupManifest, StrictReader) {
  // timestamp_us is left out so that each case can place it first or last, or give it a bad value.
  const std::string members =
      R"("created_at": "c", "size_bytes": 2, "file_count": 3, "database_version": "v",)"
      R"( "checksum": "h", "source_path": "p")";
  const BackupMetadata want{1, "c", 2, 3, "v", "h", "p"};
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads as `want`
  };
  // In the case with unknown members, a timestamp_us sits inside a skipped value. If the reader
  // counted it, the real one would be refused as a duplicate.
  const Case cases[] = {
      {"object", "{\"timestamp_us\": 1, " + members + "}", ""},
      {"any order, whitespace after", "{" + members + ", \"timestamp_us\": 1}\n \t", ""},
      {"unknown members skipped whatever their value",
       "{\"x\": {\"timestamp_us\": [1, {\"a\": null}]}, \"timestamp_us\": 1, \"y\": [], " +
           members + ", \"x\": 1.5}",
       ""},
      {"array form", R"([1, "c", 2, 3, "v", "h", "p"])", ""},
      {"duplicate", "{\"timestamp_us\": 1, " + members + ", \"checksum\": \"h\"}",
       "duplicate field `checksum`"},
      {"missing", R"({"timestamp_us": 1, "created_at": "c", "size_bytes": 2,
         "database_version": "v", "checksum": "h", "source_path": "p"})",
       "missing field `file_count`"},
      {"negative", "{\"timestamp_us\": -1, " + members + "}",
       "invalid value: integer `-1`, expected u64"},
      {"fractional", "{\"timestamp_us\": 1.5, " + members + "}",
       "invalid type: floating point `1.5`, expected u64"},
      {"quoted number", "{\"timestamp_us\": \"1\", " + members + "}",
       "invalid type: string \"1\", expected u64"},
      {"number for text", R"([1, 5, 2, 3, "v", "h", "p"])",
       "invalid type: integer `5`, expected a string"},
      {"null for text", R"([1, null, 2, 3, "v", "h", "p"])",
       "invalid type: null, expected a string"},
      {"nested for number", R"([[1], "c", 2, 3, "v", "h", "p"])",
       "invalid type: sequence, expected u64"},
      {"short array", R"([1, "c", 2, 3, "v", "h"])",
       "invalid length 6, expected struct BackupMetadata with 7 elements"},
      {"long array", R"([1, "c", 2, 3, "v", "h", "p", 8])",
       "trailing elements, expected struct BackupMetadata with 7 elements"},
      {"top-level string", R"("manifest")", "invalid type: string, expected struct BackupMetadata"},
  };
  for (const auto& c : cases) {
    auto got = BackupMetadata::from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, want) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      // Messages are compared whole, so rewording one in the reader means changing this table as
      // well.
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
  // Malformed text fails with the parser's own message.
  for (const char* bad : {"", "{", "{\"timestamp_us\": 1} x", "[1,]", "{\"a\":1,}",
                          "{\"timestamp_us\": 18446744073709551616}", "\"\xff\""}) {
    // The number in the list is 2^64, one above the largest u64, and must be refused rather than
    // wrap to 0. The last text is a string with a byte that is not valid UTF-8.
    auto got = BackupMetadata::from_json(bad);
    EXPECT_FALSE(got.ok()) << bad;
    // The EXPECT above does not stop the loop, so error() is asked for only when there is one.
    if (!got.ok()) {
      EXPECT_FALSE(got.error().message().empty()) << bad;
    }
  }
  // The largest u64 must come back exactly. Passing through a double would round it to 2^64.
  auto max = BackupMetadata::from_json(R"([18446744073709551615, "c", 2, 3, "v", "h", "p"])");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->timestamp_us, kU64Max);
}

}  // namespace
}  // namespace lirndb_storage

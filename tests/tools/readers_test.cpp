// The vector and id file readers: NumPy fixtures, hand-made headers, raw
// files, both loading paths, formats and residency.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "lirndb-tools/src/io/direct.h"
#include "lirndb-tools/src/io/format.h"
#include "lirndb-tools/src/io/residency.h"
#include "lirndb-tools/src/io/vector_reader.h"
#include "tools/support/files.h"

namespace lirndb_tools {
namespace {

using lirndb_tools_test::f32_bytes;
using lirndb_tools_test::fixture;
using lirndb_tools_test::npy_bytes;
using lirndb_tools_test::TempDir;
using Kind = ToolsError::Kind;

// A valid header for three rows of four floats, 59 bytes long. The tests below rely on that length
// for the UTF-8 error index and for the misaligned offset.
constexpr const char* kHeader34 = "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }";

// The fixtures hold i * 0.5 at flat index i.
void expect_grid(std::span<const float> values, size_t count) {
  // The size check comes first so that the loop cannot read past the span. Exact float comparison
  // works because small multiples of 0.5 have no rounding error. A failed ASSERT leaves this
  // helper, not the test that called it.
  ASSERT_EQ(values.size(), count);
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(values[i], static_cast<float>(i) * 0.5f) << i;
}

// Naming the format here keeps the file extension out of the choice of reader.
ToolsResult<VectorReader> open_npy(const std::filesystem::path& p,
                                   std::optional<uint64_t> dim = std::nullopt) {
  return open_vectors(p, VectorFormat::Npy, dim);
}

// Runs the direct path; a success prints exactly one line on standard error.
Outcome<DirectVectors> direct(const std::filesystem::path& p, std::optional<uint64_t> dim) {
  // The capture surrounds just the load and ends before any check, so a failure report cannot mix
  // with the text being compared.
  testing::internal::CaptureStderr();
  auto r = load_vectors_direct(p, dim);
  const std::string printed = testing::internal::GetCapturedStderr();
  if (r.ok()) {
    // Four bytes per float, in units of 1024 * 1024 bytes. The 3 x 4 fixture holds 48 bytes and so
    // prints as 0.0 MB.
    const double mb = static_cast<double>(r->n * r->dim * 4) / 1024.0 / 1024.0;
    EXPECT_EQ(printed,
              fmt::format("  Loaded {} vectors × {} dimensions ({:.1f} MB)\n", r->n, r->dim, mb));
  } else {
    EXPECT_EQ(printed, "");
  }
  return r;
}

// With no format given, the .npy extension selects the reader. The same grid must come out of the
// mapped and the direct path for each header version.
TEST(NpyReaderTest, NumpyWrittenFilesOfEveryVersionReadOnBothPaths) {
  for (const char* name : {"v1_3x4.npy", "v2_3x4.npy", "v3_3x4.npy"}) {
    SCOPED_TRACE(name);
    auto r = open_vectors(fixture(name), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->num_vectors(), 3u);
    EXPECT_EQ(r->dimension(), 4u);
    ASSERT_NE(r->npy(), nullptr);
    EXPECT_EQ(r->npy()->data_offset() % 64, 0u);  // NumPy aligns its data
    expect_grid(r->as_slice(), 12);

    auto d = direct(fixture(name), std::nullopt);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->n, 3u);
    EXPECT_EQ(d->dim, 4u);
    expect_grid(d->values, 12);
  }
}

// The two paths differ on one-dimensional arrays: the mapped path reads five floats as five
// vectors of dimension 1, while the direct path insists on two dimensions. An array with no rows
// is accepted by both.
TEST(NpyReaderTest, FixturesThatEachPathRefuses) {
  const struct {
    const char* file;
    const char* mapped;  // nullptr: accepted
    const char* direct;  // nullptr: accepted
  } cases[] = {
      {"shape_1d_5.npy", nullptr, "Invalid format: Expected 2D shape, got [5]"},
      {"shape_3d.npy", "Invalid NPY header: Expected 1D or 2D array, got 3 dimensions",
       "Invalid format: Expected 2D shape, got [2, 3, 4]"},
      {"fortran_3x4.npy", "Invalid NPY header: Only C-order (fortran_order: False) supported",
       "Invalid format: Only C-order (fortran_order: False) supported"},
      {"float64_3x4.npy", "Invalid NPY header: Only float32 dtype supported, got '<f8'",
       "Invalid format: Only float32 dtype supported, got '<f8'"},
      {"float16_3x4.npy", "Invalid NPY header: Only float32 dtype supported, got '<f2'",
       "Invalid format: Only float32 dtype supported, got '<f2'"},
      {"bigendian_3x4.npy", "Invalid NPY header: Only float32 dtype supported, got '>f4'",
       "Invalid format: Only float32 dtype supported, got '>f4'"},
      {"empty_0x4.npy", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = open_npy(fixture(c.file));
    if (c.mapped == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.mapped);
    }
    // The direct path wraps its error: the message is general and the detail sits in the list of
    // causes. Comparing the whole list also proves there is no second cause.
    auto d = direct(fixture(c.file), std::nullopt);
    if (c.direct == nullptr) {
      EXPECT_TRUE(d.ok());
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), "Failed to load vectors");
      EXPECT_EQ(d.error().causes(), std::vector<std::string>{c.direct});
    }
  }
  auto one_d = open_npy(fixture("shape_1d_5.npy"));
  ASSERT_TRUE(one_d.ok());
  EXPECT_EQ(one_d->num_vectors(), 5u);
  EXPECT_EQ(one_d->dimension(), 1u);
  expect_grid(one_d->as_slice(), 5);
  // With zero rows the slice must be empty, although the dimension in the header is 4.
  auto empty = open_npy(fixture("empty_0x4.npy"));
  EXPECT_EQ(empty->num_vectors(), 0u);
  EXPECT_TRUE(empty->as_slice().empty());
}

TEST(NpyReaderTest, DimensionOptionIsComparedOnBothPaths) {
  // One value above and one below the real dimension of 4, so the check has to be for equality and
  // not for a minimum or maximum.
  for (uint64_t dim : {64, 3}) {
    auto r = open_npy(fixture("v1_3x4.npy"), dim);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::DimensionMismatch);
    EXPECT_EQ(r.error().to_string(), fmt::format("Dimension mismatch: expected {}, got 4", dim));
    auto d = direct(fixture("v1_3x4.npy"), dim);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().causes().front(),
              fmt::format("Dimension mismatch: expected {}, got 4", dim));
  }
  EXPECT_TRUE(open_npy(fixture("v1_3x4.npy"), 4).ok());
  EXPECT_TRUE(direct(fixture("v1_3x4.npy"), 4).ok());
}

TEST(NpyReaderTest, HandMadeMalformedFiles) {
  TempDir dir;
  const std::string data = f32_bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // A well-formed file with 48 data bytes, which several cases cut or alter. The part before the
  // header takes 10 bytes in version 1 (6 magic, 2 version, 2 length) and 12 in version 2, so cuts
  // at 9 and 11 each fall one byte short.
  const std::string good = npy_bytes(1, kHeader34, data);
  // The two paths word their errors separately, so each row holds both texts. In "huge_shape" the
  // first entry is 2^62, and times 8 that is 2^65, beyond 64 bits; the product must be refused,
  // not wrapped. In "short_data" 1000000 * 4 floats need 16000000 bytes, but 48 follow. In
  // "bad_utf8" the bad byte comes after the 11 bytes that open the header, hence index 11.
  const struct {
    const char* name;
    std::string bytes;
    std::string mapped;  // ToolsError display text
    std::string direct;  // the cause under "Failed to load vectors"
  } cases[] = {
      {"nine", good.substr(0, 9), "Invalid NPY header: File too small",
       "I/O error: failed to fill whole buffer"},
      {"v2_eleven", npy_bytes(2, kHeader34, data).substr(0, 11),
       "Invalid NPY header: File too small for v2 header",
       "I/O error: failed to fill whole buffer"},
      {"magic", "\x93NUMPZ" + good.substr(6),
       "Invalid NPY header: Missing magic bytes '\\x93NUMPY'",
       "Invalid format: Invalid NPY magic bytes"},
      {"version", npy_bytes(4, kHeader34, data), "Invalid NPY header: Unsupported version: 4.0",
       "Invalid format: Unsupported NPY version: 4.0"},
      {"truncated_header", good.substr(0, 40), "Invalid NPY header: Header extends past file end",
       "I/O error: failed to fill whole buffer"},
      // A v2 header length near 4 GiB: refused before anything that size is allocated.
      {"header_past_end", std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff", 12) + kHeader34,
       "Invalid NPY header: Header extends past file end",
       "I/O error: failed to fill whole buffer"},
      {"bad_utf8",
       npy_bytes(1, "{'descr': '\xff<f4', 'fortran_order': False, 'shape': (3, 4), }", data),
       "Invalid NPY header: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 11",
       "Invalid format: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 11"},
      {"cut_utf8", npy_bytes(1, std::string(kHeader34) + "\xe2\x82", data),
       "Invalid NPY header: Invalid UTF-8: incomplete utf-8 byte sequence from index 59",
       "Invalid format: Invalid UTF-8: incomplete utf-8 byte sequence from index 59"},
      // Shape entries that are not decimal numbers: never skipped, which would
      // read these as 16 vectors of dimension 1 (or 1 x 16 on the direct path).
      {"negative_entry",
       npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (-1, 16), }", data),
       "Invalid NPY header: Invalid shape entry '-1'", "Invalid format: Invalid shape entry '-1'"},
      {"word_entry",
       npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (abc, 16), }", data),
       "Invalid NPY header: Invalid shape entry 'abc'",
       "Invalid format: Invalid shape entry 'abc'"},
      {"hex_entry",
       npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (0x10, 16), }", data),
       "Invalid NPY header: Invalid shape entry '0x10'",
       "Invalid format: Invalid shape entry '0x10'"},
      {"nested_tuple",
       npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': ((300, 16)), }", data),
       "Invalid NPY header: Invalid shape entry '(300'",
       "Invalid format: Invalid shape entry '(300'"},
      {"empty_entry",
       npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, , 4), }", data),
       "Invalid NPY header: Invalid shape entry ''", "Invalid format: Invalid shape entry ''"},
      {"no_blank", npy_bytes(1, "{'descr':'<f4', 'fortran_order': False, 'shape': (3, 4), }", data),
       "Invalid NPY header: Could not find 'descr' in header",
       "Invalid format: Could not find 'descr' in header"},
      {"no_shape", npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, }", data),
       "Invalid NPY header: Could not find 'shape'", "Invalid format: No shape in NPY header"},
      {"open_tuple", npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4", data),
       "Invalid NPY header: Could not find shape tuple end",
       "Invalid format: Unclosed shape tuple"},
      {"huge_shape",
       npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904, 8), }",
                 data),
       "Invalid NPY header: Shape (4611686018427387904, 8) is too large",
       "Invalid format: Shape (4611686018427387904, 8) is too large"},
      {"short_data",
       npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (1000000, 4), }", data),
       "File too small: need 16000000 bytes, got 48", "I/O error: failed to fill whole buffer"},
      {"zero_dim",
       npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (5, 0), }", data),
       "Invalid NPY header: Dimension cannot be 0", "Invalid format: Dimension cannot be 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The .npy ending matters for the direct path, which takes no format argument and goes by the
    // extension.
    const auto p = dir.write(std::string(c.name) + ".npy", c.bytes);
    auto r = open_npy(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.mapped);
    if (c.direct.empty()) continue;
    auto d = direct(p, std::nullopt);
    ASSERT_FALSE(d.ok());
    // front() on an empty list is undefined, so this has to stop the test first.
    ASSERT_FALSE(d.error().causes().empty());
    // Just the first cause is compared, because an I/O error can bring a further cause below it.
    EXPECT_EQ(d.error().causes().front(), c.direct);
  }
}

// Either kind of quote works for key and value, and an unquoted value ends at a brace or at the
// end of the text. The double-quoted key here needs no blank next to its colon, whereas "no_blank"
// above shows a single-quoted one being refused without it.
TEST(NpyReaderTest, FieldAndShapeLookups) {
  const struct {
    const char* header;
    const char* key;
    const char* value;
  } fields[] = {
      {"{'descr': '<f4', }", "descr", "<f4"},
      {"{'descr' : \"<f4\" }", "descr", "<f4"},
      {"{\"descr\":'|f4'}", "descr", "|f4"},
      {"{'fortran_order': False}", "fortran_order", "False"},
      {"{'descr': float32", "descr", "float32"},
  };
  for (const auto& f : fields) {
    auto v = NpyReader::extract_field(f.header, f.key);
    ASSERT_TRUE(v.ok()) << f.header;
    EXPECT_EQ(*v, f.value);
  }
  // A leading plus sign is accepted. In (+7,) the trailing comma adds no empty entry, so there is
  // one dimension and the column count becomes 1.
  const struct {
    const char* header;
    uint64_t rows, cols;
  } shapes[] = {
      {"'shape': (10, 128), }", 10, 128},
      {"\"shape\":(+7,)", 7, 1},
  };
  for (const auto& s : shapes) {
    auto v = NpyReader::extract_shape(s.header);
    ASSERT_TRUE(v.ok()) << s.header;
    EXPECT_EQ(v->first, s.rows);
    EXPECT_EQ(v->second, s.cols);
  }
  // This parser demands two dimensions and reports an empty tuple as [], not as a missing shape.
  auto none = parse_npy_shape("'shape': ()");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "Invalid format: Expected 2D shape, got []");
  // Without the colon the key itself counts as missing. With the colon but no parenthesis, the
  // next check, the tuple is what is missing.
  EXPECT_EQ(NpyReader::extract_shape("'shape' (3, 4)").error().to_string(),
            "Invalid NPY header: Could not find 'shape'");
  EXPECT_EQ(NpyReader::extract_shape("'shape': 3, 4").error().to_string(),
            "Invalid NPY header: Could not find shape tuple");
  // The first bad entry is the one reported, ahead of the empty third entry and of the fact that
  // there are four entries.
  EXPECT_EQ(NpyReader::extract_shape("'shape': (x, 3, , 5)").error().to_string(),
            "Invalid NPY header: Invalid shape entry 'x'");
}

TEST(NpyReaderTest, MisalignedDataIsCopiedIntact) {
  TempDir dir;
  // A header of 61 bytes puts the data at offset 71, not a multiple of 4.
  std::string header = kHeader34;
  // Two blanks bring the header from 59 to 61 bytes. With the 10 bytes before it the data starts
  // at 71, and 71 % 4 is 3.
  header += "  ";
  ASSERT_EQ((10 + header.size()) % 4, 3u);
  const auto p = dir.write(
      "odd.npy", npy_bytes(1, header, f32_bytes({0, .5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5})));
  auto r = open_npy(p);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->npy()->data_offset(), 71u);
  // A mapping starts on a page boundary, so floats at offset 71 could not be aligned in place. An
  // aligned slice therefore shows that the data was copied.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r->as_slice().data()) % alignof(float), 0u);
  expect_grid(r->as_slice(), 12);
  // The slice is requested again from the new owner, since the one taken from the old reader
  // should not be relied on after the move.
  VectorReader moved = std::move(r).value();  // the copy survives a move
  expect_grid(moved.as_slice(), 12);
}

TEST(RawReaderTest, MappedAndDirectPathsOnRawFiles) {
  TempDir dir;
  // Ten floats in 40 bytes, in the grid pattern that expect_grid checks. They make two vectors of
  // dimension 5, but with dimension 4 two floats are left over.
  std::string forty(40, '\0');
  for (int i = 0; i < 10; ++i) {
    const float v = static_cast<float>(i) * 0.5f;
    // memcpy stores the float's bytes in the machine's own order without needing an aligned
    // address in the string.
    std::memcpy(&forty[4 * i], &v, 4);
  }
  const auto p40 = dir.write("forty.f32", forty);
  // A file of part vectors is refused on both paths, never cut to whole ones.
  auto r = open_vectors(p40, std::nullopt, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Invalid format: File contains 10 floats, not divisible by dimension 4");
  auto d = direct(p40, 4);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().causes().front(),
            "Invalid format: File contains 10 floats, not divisible by dimension 4");
  auto r5 = open_vectors(p40, std::nullopt, 5);
  ASSERT_TRUE(r5.ok());
  EXPECT_EQ(r5->num_vectors(), 2u);
  expect_grid(r5->as_slice(), 10);
  auto d5 = direct(p40, 5);
  ASSERT_TRUE(d5.ok());
  EXPECT_EQ(d5->n, 2u);
  expect_grid(d5->values, 10);

  // Six bytes are one float and a half, so even dimension 1 cannot divide the file.
  const auto p6 = dir.write("six.bin", std::string(6, '\0'));
  EXPECT_EQ(open_vectors(p6, std::nullopt, 1).error().to_string(),
            "Invalid format: File size not a multiple of 4 bytes");
  EXPECT_EQ(direct(p6, 1).error().causes().front(),
            "Invalid format: File size not a multiple of 4 bytes");

  // One vector of dimension 4 needs 16 bytes. Two floats are not divisible by 4 either, so the
  // expected text also fixes the order of checks on the mapped path: size first, then
  // divisibility.
  const auto p8 = dir.write("eight.raw", std::string(8, '\0'));
  auto small = open_vectors(p8, std::nullopt, 4);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().to_string(), "File too small: need 16 bytes, got 8");

  // Dimension 0 has to be refused before it is used as a divisor. The 8-byte file shows that this
  // check also comes before the size check.
  for (const auto& p : {p40, p8}) {
    EXPECT_EQ(open_vectors(p, std::nullopt, 0).error().to_string(),
              "Invalid argument: Dimension cannot be 0");
    EXPECT_EQ(direct(p, 0).error().causes().front(), "Invalid argument: Dimension cannot be 0");
  }
  // A raw file has no header to take a dimension from, so leaving it out is an error on both
  // paths, with slightly different wording.
  EXPECT_EQ(open_vectors(p40, std::nullopt, std::nullopt).error().to_string(),
            "Invalid argument: Dimension required for raw_f32 format");
  EXPECT_EQ(direct(p40, std::nullopt).error().causes().front(),
            "Invalid argument: Dimension required for raw format");

  // An empty file is never mapped: too small on the mapped path, empty on the direct one.
  const auto p0 = dir.write("empty.bin", "");
  // The mapped path wants room for at least one vector, here 3 * 4 = 12 bytes. The direct path
  // returns zero vectors for the same file.
  EXPECT_EQ(open_vectors(p0, std::nullopt, 3).error().to_string(),
            "File too small: need 12 bytes, got 0");
  auto d0 = direct(p0, 3);
  ASSERT_TRUE(d0.ok());
  EXPECT_EQ(d0->n, 0u);
  EXPECT_EQ(open_npy(p0).error().to_string(), "Invalid NPY header: File too small");
}

TEST(RawReaderTest, FormatSelectionAndMissingFiles) {
  TempDir dir;
  // The format option wins over the extension.
  std::ifstream in(fixture("v1_3x4.npy"), std::ios::binary);
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string npy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto disguised = dir.write("vectors.bin", npy);
  EXPECT_EQ(open_vectors(disguised, VectorFormat::Npy, std::nullopt)->dimension(), 4u);
  // Read as raw floats, the NumPy header counts as data too. A vector of four floats takes 16
  // bytes, so the count is the whole file size divided by 16.
  EXPECT_EQ(open_vectors(disguised, std::nullopt, 4)->num_vectors(), npy.size() / 16);

  // These files are never created. Getting a format error instead of an I/O error shows that the
  // extension is judged before the file is opened.
  EXPECT_EQ(open_vectors(dir.path() / "v.txt", std::nullopt, 4).error().to_string(),
            "Invalid format: Could not detect format from extension. Use --format");
  EXPECT_EQ(open_vectors(dir.path() / "v.toon", std::nullopt, 4).error().to_string(),
            "Invalid format: LirnNative format not yet implemented");
  // The direct path compares extensions with case and quotes the unknown one without its dot, so a
  // name with no extension leaves the text after the colon empty.
  EXPECT_EQ(direct(dir.path() / "v.NPY", 4).error().causes().front(),
            "Invalid format: Unknown extension: NPY");
  EXPECT_EQ(direct(dir.path() / "noext", 4).error().causes().front(),
            "Invalid format: Unknown extension: ");

  const auto missing = dir.path() / "missing.npy";
  auto m = open_vectors(missing, std::nullopt, std::nullopt);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().to_string(), "I/O error: No such file or directory (os error 2)");
  // The operating system error is kept as the source. That is why the direct path below lists two
  // causes, the reader's error and then the bare system error.
  ASSERT_NE(m.error().source(), nullptr);
  auto md = direct(missing, std::nullopt);
  EXPECT_EQ(md.error().message(), "Failed to load vectors");
  EXPECT_EQ(md.error().causes(),
            (std::vector<std::string>{"I/O error: No such file or directory (os error 2)",
                                      "No such file or directory (os error 2)"}));
}

// Format names ignore case, as "NumPy" and "RAW_F32" show, but extensions do not, so "data.NPY"
// has no format. The two sets also differ: "ldb" is known as an extension and not as a name.
TEST(FormatTest, NamesAndExtensions) {
  EXPECT_EQ(vector_format_from_str("NumPy"), VectorFormat::Npy);
  EXPECT_EQ(vector_format_from_str("RAW_F32"), VectorFormat::RawF32);
  EXPECT_EQ(vector_format_from_str("bin"), VectorFormat::RawF32);
  EXPECT_EQ(vector_format_from_str("native"), VectorFormat::LirnNative);
  EXPECT_EQ(vector_format_from_str("ldb"), std::nullopt);
  EXPECT_EQ(vector_format_from_str(""), std::nullopt);
  // A name that merely starts with a dot has no extension. A trailing "/" or "/." is ignored, so
  // the last real component counts, while ".." gives none. Bytes that are not UTF-8 do no harm
  // before the dot, but after it they match no format.
  const struct {
    const char* path;
    std::optional<VectorFormat> format;
  } cases[] = {
      {"data.npy", VectorFormat::Npy},
      {"data.NPY", std::nullopt},
      {".npy", std::nullopt},
      {"dir/.npy", std::nullopt},
      {"a.b.f32", VectorFormat::RawF32},
      {"x.raw", VectorFormat::RawF32},
      {"x.toon", VectorFormat::LirnNative},
      {"x.ldb", VectorFormat::LirnNative},
      {"npy", std::nullopt},
      {"a.", std::nullopt},
      {"..", std::nullopt},
      {"dir.npy/", VectorFormat::Npy},
      {"dir.npy/.", VectorFormat::Npy},
      {"a.npy/..", std::nullopt},
      {"\xff.npy", VectorFormat::Npy},
      {"x.\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vector_format_from_extension(c.path), c.format) << c.path;
  EXPECT_EQ(path_extension("a."), "");
}

TEST(IdReaderTest, CountsWholeIdsOnly) {
  TempDir dir;
  // Two ids of 8 bytes and one spare byte. The remainder is dropped without an error, unlike the
  // raw vector files above, where leftover data is refused.
  std::string bytes(17, '\0');
  const uint64_t a = 7, b = 0x0102030405060708ull;
  std::memcpy(&bytes[0], &a, 8);
  std::memcpy(&bytes[8], &b, 8);
  auto ids = open_ids(dir.write("ids.u64", bytes));
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->count(), 2u);
  EXPECT_EQ(std::vector<uint64_t>(ids->ids().begin(), ids->ids().end()),
            (std::vector<uint64_t>{a, b}));
  // An empty id file opens with a count of zero, whereas an empty vector file is an error on the
  // mapped path.
  auto empty = open_ids(dir.write("none.u64", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_TRUE(empty->ids().empty());
  EXPECT_EQ(open_ids(dir.path() / "missing").error().kind(), Kind::Io);
}

TEST(ResidencyTest, PrefaultTouchesEveryPageOfTheRegionAndNoMore) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The offsets and page numbers below hold only if one prefault step is exactly one page, so a
  // system with another page size stops here.
  ASSERT_EQ(page, kPrefaultStep);
  // Shared anonymous memory gets a page on the first read, which mincore shows.
  void* m = mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  // A length of zero must touch nothing. If it read even one byte, the first page would show as
  // resident below.
  prefault_region(m, 0);
  unsigned char vec[4];
  // mincore fills one byte per page, so four pages need four entries. Just the lowest bit tells
  // residency, hence the masks.
  ASSERT_EQ(mincore(m, 4 * page, vec), 0);
  EXPECT_EQ(vec[0] & 1, 0);
  // With 4096-byte pages the region is 8193 bytes long and ends one byte into the third page,
  // which must still be touched.
  prefault_region(m, 2 * page + 1);  // offsets 0, 4096, 8192, and the last byte 8192
  ASSERT_EQ(mincore(m, 4 * page, vec), 0);
  EXPECT_EQ(vec[0] & 1, 1);
  EXPECT_EQ(vec[1] & 1, 1);
  EXPECT_EQ(vec[2] & 1, 1);
  // The fourth page lies wholly beyond the region. A step too far would make it resident and fail
  // here.
  EXPECT_EQ(vec[3] & 1, 0);
  munmap(m, 4 * page);
}

}  // namespace
}  // namespace lirndb_tools

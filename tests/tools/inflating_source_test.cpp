// The gzip member the saver writes and the loader's inflater: chunks ended
// with a full flush inflate on the pool on their own and give the record
// back byte for byte; streams without such flushes (every file written
// before them), with 00 00 FF FF inside compressed data, or with a header
// of another writer still decode; damaged members fail cleanly.
#include "lirndb-tools/src/inflating_source.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "lirndb-tools/src/gzip_stream.h"
#include "tools/support/files.h"
#include "tools/support/run.h"

namespace lirndb_tools {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kChunk = 2 * kMiB;  // the encoder's block

// Bytes that compress about as a snapshot does: repeats near and far, and
// stretches of noise.
std::string inflater_record(size_t size, uint32_t seed = 7) {
  std::string r(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    r[i] = i >= 40'000 && (x >> 28) < 12 ? r[i - 40'000 + (x >> 30)]
                                         : static_cast<char>('a' + (x >> 29));
  }
  return r;
}

// A member written the way the saver writes it, fed in odd pieces.
std::string encoded(std::string_view record) {
  std::string out, err;
  GzipEncoder gz([&](std::string_view b, std::string*) {
    out.append(b);
    return true;
  });
  bool ok = gz.begin(&err);
  for (size_t at = 0; ok && at < record.size(); at += 300'001)
    ok = gz.write(record.substr(at, 300'001), &err);
  EXPECT_TRUE(ok && gz.finish(&err)) << err;
  return out;
}

// One zlib deflate run over the record with the gzip wrapper (and the
// header fields of `head`, when given), with a `flush` every `every` bytes:
// how other writers, and this one before, wrote members.
std::string zlib_member(std::string_view record, int level, size_t every = 0,
                        int flush = Z_NO_FLUSH, gz_header* head = nullptr) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (head != nullptr) {
    EXPECT_EQ(deflateSetHeader(&z, head), Z_OK);
  }
  std::string out(deflateBound(&z, static_cast<uLong>(record.size())) + 4096 +
                      (every ? 16 * (record.size() / every + 1) : 0),
                  '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  do {
    const size_t n = every ? std::min(every, record.size() - at) : record.size() - at;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(record.data() + at));
    z.avail_in = static_cast<uInt>(n);
    at += n;
    const bool last = at == record.size();
    EXPECT_EQ(deflate(&z, last ? Z_FINISH : flush), last ? Z_STREAM_END : Z_OK);
  } while (at < record.size());
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Inflated {
  bool ok = false;
  std::string bytes, error;
  InflatingSource::Counts counts;
};

// Everything the inflater gives for `member`, pulled in reads of `step`
// bytes; with `busy`, the reader runs parallel work on the pool between
// reads, as the loader does.
Inflated inflate_file(const std::string& member, size_t size, size_t window = 0,
                      size_t step = 100'003, bool busy = false) {
  const int fd = ::memfd_create("member", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, member.data(), member.size()), static_cast<ssize_t>(member.size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  Inflated r;
  {
    InflatingSource src(fd, window);
    r.bytes.resize(size);
    r.ok = true;
    for (size_t at = 0; r.ok && at < size; at += step) {
      r.ok = src.read(r.bytes.data() + at, std::min(step, size - at), &r.error);
      if (busy) {
        std::atomic<uint64_t> sum{0};
        tbb::parallel_for(size_t{0}, size_t{64}, [&](size_t i) {
          uint64_t s = 0;
          for (size_t j = 0; j < 20'000; ++j) s += (i * j) ^ (s >> 3);
          sum.fetch_add(s, std::memory_order_relaxed);
        });
      }
    }
    r.ok = r.ok && src.finish(&r.error);
    r.counts = src.counts();
  }
  ::close(fd);
  return r;
}

// Sizes around the chunk: empty, under one, exactly one and two (an empty
// last chunk), many with a partial last one. Every chunk of the saver's
// member inflates on its own; any gzip reader gives the record back.
TEST(InflatingSource, SaverMembersInflateChunkByChunk) {
  const size_t sizes[] = {0, 1000, kChunk, 2 * kChunk, 6 * kChunk + 12'345};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string record = inflater_record(size);
    const std::string member = encoded(record);
    ASSERT_GE(member.size(), 18u);
    EXPECT_EQ(member.substr(0, 10), std::string_view("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    for (const size_t window : {size_t{1}, size_t{3}, size_t{0}}) {
      const Inflated r = inflate_file(member, size, window);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.bytes == record) << "window " << window;
      EXPECT_EQ(r.counts.serial, 0u);
      EXPECT_EQ(r.counts.parallel, size / kChunk + 1);
    }
    // A reader that runs parallel work between small reads does not stall it.
    const Inflated busy = inflate_file(member, size, 0, 65'536, /*busy=*/true);
    ASSERT_TRUE(busy.ok) << busy.error;
    EXPECT_TRUE(busy.bytes == record);
  }
}

// Chunks that inflate to hundreds of times their compressed size (long
// runs, as zero vectors and empty lists give) still inflate on their own,
// their room growing with the output, and give the record back.
TEST(InflatingSource, HighlyCompressedChunksInflateOnTheirOwn) {
  for (const size_t size : {size_t{70'000}, 3 * kChunk + 5}) {
    SCOPED_TRACE(size);
    std::string record(size, '\0');
    for (size_t i = 0; i < size; i += 4099) record[i] = static_cast<char>('a' + i % 23);
    const std::string member = encoded(record);
    ASSERT_LT(member.size() * 100, size);
    const Inflated r = inflate_file(member, size, 2);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.bytes == record);
    EXPECT_EQ(r.counts.serial, 0u);
    EXPECT_EQ(r.counts.parallel, size / kChunk + 1);
  }
}

TEST(InflatingSource, GzipToolReadsTheSaversMember) {
  lirndb_tools_test::TempDir dir;
  const std::string record = inflater_record(3 * kChunk + 77);
  const auto in = dir.write("m.gz", encoded(record));
  const auto out = dir.path() / "m";
  ASSERT_EQ(std::system(("gzip -dc '" + in.string() + "' > '" + out.string() + "'").c_str()), 0);
  EXPECT_TRUE(lirndb_tools_test::slurp(out) == record);
}

// Members of other writers, and of this one before its chunks were
// independent (one deflate run, synced every MiB, each block reaching back
// into the one before): serially inflated where a piece cannot stand alone,
// and the same bytes.
TEST(InflatingSource, MembersWithoutFullFlushesDecodeSerially) {
  // More than one piece's worth of output, so that one run cannot be
  // inflated whole on its own.
  const std::string record = inflater_record(9 * kMiB + 999, 11);
  char name[] = "record.bin";
  unsigned char extra[] = {'L', 'D', 2, 0, 1, 2};
  gz_header head;
  std::memset(&head, 0, sizeof head);
  head.name = reinterpret_cast<Bytef*>(name);
  head.extra = extra;
  head.extra_len = sizeof extra;
  head.hcrc = 1;
  struct Case {
    const char* what;
    std::string member;
    bool parallel, serial;  // some pieces inflated that way
  };
  const Case cases[] = {
      {"one run", zlib_member(record, 6), false, true},
      {"synced every MiB", zlib_member(record, 6, kMiB, Z_SYNC_FLUSH), true, true},
      // Full flushes every MiB: each piece stands alone, header fields or not.
      {"full flush every MiB, header fields", zlib_member(record, 6, kMiB, Z_FULL_FLUSH, &head),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Inflated r = inflate_file(c.member, record.size());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.bytes == record);
    EXPECT_EQ(r.counts.parallel > 0, c.parallel);
    EXPECT_EQ(r.counts.serial > 0, c.serial);
  }
}

// 00 00 FF FF inside compressed data (stored blocks of noise, or a stored
// record) looks like a flush point: the piece after it fails on its own or
// does not join up, and is inflated serially, with the same bytes.
TEST(InflatingSource, FalseFlushMarksInsideDataDecodeRight) {
  std::string noise(5 * kChunk + 4321, '\0');
  uint64_t x = 99;
  for (size_t i = 0; i < noise.size(); ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    noise[i] = static_cast<char>(x >> 56);
    if (i % 65'537 == 1000 && i + 8 < noise.size()) {
      std::memcpy(&noise[i], "\0\0\xff\xff\0\0\xff\xff", 8);
      i += 7;
    }
  }
  for (const std::string& member : {encoded(noise), zlib_member(noise, 0)}) {
    ASSERT_NE(member.find(std::string_view("\0\0\xff\xff\0\0\xff\xff", 8)), std::string::npos);
    const Inflated r = inflate_file(member, noise.size());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.bytes == noise);
    EXPECT_GT(r.counts.serial, 0u);
  }
}

// A stored record that holds a flush mark and then a deflate run ending in
// one: the piece cut there inflates on its own to a block boundary, but the
// stream before it ends inside the stored block, so it is inflated again
// serially. Near the end of the member the input of a piece is dropped
// once it inflated on its own; the serial inflater reads it back.
TEST(InflatingSource, PieceInflatedAloneButNotJoinedIsInflatedAgainFromItsBytes) {
  const std::string inner = zlib_member(inflater_record(5000, 5), 6, 2500, Z_FULL_FLUSH);
  // The raw deflate data of `inner` up to its first flush mark, with it.
  const std::string run = inner.substr(10, inner.find(std::string_view("\0\0\xff\xff", 4)) - 6);
  const std::string record =
      std::string("head\0\0\xff\xff", 8) + run + inflater_record(1000, 9);
  const std::string member = zlib_member(record, 0);
  for (const size_t window : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(window);
    const Inflated r = inflate_file(member, record.size(), window);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.bytes == record);
    EXPECT_GT(r.counts.serial, 0u);
  }
}

// Damage anywhere fails the read or finish() with an error, never a wrong
// record reported whole; bytes after the member are not read.
TEST(InflatingSource, DamagedMembersFail) {
  const std::string record = inflater_record(4 * kChunk + 5000, 3);
  const std::string member = encoded(record);
  const size_t n = member.size();
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // null: any error
  };
  auto flip = [&](size_t at) {
    std::string m = member;
    m[at] = static_cast<char>(m[at] ^ 0x55);
    return m;
  };
  const Case cases[] = {
      {"crc", flip(n - 6), "io error: incorrect data check"},
      {"length", flip(n - 2), "io error: incorrect length check"},
      {"magic", flip(0), "io error: incorrect header check"},
      {"method", flip(2), "io error: unknown compression method"},
      {"cut in the header", member.substr(0, 5), "io error: unexpected end of gzip stream"},
      {"cut in the data", member.substr(0, n / 2), nullptr},
      {"cut after a chunk", member.substr(0, member.find(std::string_view("\0\0\xff\xff", 4)) + 4),
       "io error: unexpected end of gzip stream"},
      {"cut in the trailer", member.substr(0, n - 3), "io error: unexpected end of gzip stream"},
      {"byte in the first chunk", flip(n / 8), nullptr},
      {"byte in the last chunk", flip(n - 100), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Inflated r = inflate_file(c.bytes, record.size());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    if (c.error != nullptr) {
      EXPECT_EQ(r.error, c.error);
    }
  }
  const Inflated trailing =
      inflate_file(member + std::string("more\0\0\xff\xff\3\0", 10), record.size());
  EXPECT_TRUE(trailing.ok) << trailing.error;
  EXPECT_TRUE(trailing.bytes == record);
}

// A last block that is an empty stored block ends the data in 00 00 FF FF,
// right before the trailer: the piece it closes is the member's last, and
// what follows is the trailer (and bytes after the member), not more data.
TEST(InflatingSource, LastBlockEndingAtAFlushMarkEndsTheMember) {
  auto member_ending_stored = [](std::string_view record) {
    // The record with a full flush and no finish, closed by hand with an
    // empty final stored block and the trailer.
    std::string m;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    m.assign(deflateBound(&z, static_cast<uLong>(record.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(record.data()));
    z.avail_in = static_cast<uInt>(record.size());
    z.next_out = reinterpret_cast<Bytef*>(m.data());
    z.avail_out = static_cast<uInt>(m.size());
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    m.resize(m.size() - z.avail_out);
    deflateEnd(&z);
    m.append("\x01\x00\x00\xff\xff", 5);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(record.data()), static_cast<uInt>(record.size())));
    const uint32_t len = static_cast<uint32_t>(record.size());
    for (const uint32_t v : {crc, len})
      for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>(v >> (8 * i)));
    return m;
  };
  const std::string record = inflater_record(3 * kChunk + 777, 5);
  for (const std::string_view r : {std::string_view(), std::string_view(record)}) {
    const std::string member = member_ending_stored(r);
    for (const std::string& bytes : {member, member + std::string(100, '\0') + "\xff\xff"}) {
      const Inflated got = inflate_file(bytes, r.size());
      ASSERT_TRUE(got.ok) << got.error;
      EXPECT_TRUE(got.bytes == r);
    }
  }
}

// VmRSS of this process, in bytes.
size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  size_t kib = 0;
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtoull(line + 6, nullptr, 10);
  if (f != nullptr) std::fclose(f);
  return kib << 10;
}

// What the reader was handed is given back to the system once the member
// ends: a loader that goes on with what it decoded holds none of it.
TEST(InflatingSource, FinishGivesItsBuffersBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed blocks in quarantine and shadow
  // every byte touched: resident size says nothing of what the inflater holds.
  GTEST_SKIP() << "resident size is the sanitizer's under a sanitizer";
#endif
  const std::string member = encoded(inflater_record(24 * kChunk, 9));
  const int fd = ::memfd_create("member", 0);
  ASSERT_EQ(::write(fd, member.data(), member.size()), static_cast<ssize_t>(member.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  std::string buf(kMiB, '\0'), err;
  const auto inflate_all = [&] {
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    InflatingSource src(fd);
    for (size_t left = 24 * kChunk; left > 0; left -= kMiB)
      ASSERT_TRUE(src.read(buf.data(), kMiB, &err)) << err;
    ASSERT_TRUE(src.finish(&err)) << err;
  };
  // The first pass starts the pool's threads (their stacks, and under a
  // sanitizer their allocator caches, stay resident); the second is measured.
  inflate_all();
  const size_t before = resident_bytes();
  inflate_all();
  // 48 MiB went through; at most a few pieces' worth of it was ever held.
  EXPECT_LT(resident_bytes(), before + 4 * kMiB);
  ::close(fd);
}

// A reader that stops early (a record that failed its checks) leaves the
// inflater to stop with it, chunks still in flight.
TEST(InflatingSource, ReaderLeavingEarlyStopsIt) {
  const std::string member = encoded(inflater_record(10 * kChunk, 5));
  const int fd = ::memfd_create("member", 0);
  ASSERT_EQ(::write(fd, member.data(), member.size()), static_cast<ssize_t>(member.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  for (const size_t take : {size_t{0}, size_t{10}, 3 * kChunk}) {
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    InflatingSource src(fd);
    std::string buf(take, '\0'), err;
    EXPECT_TRUE(src.read(buf.data(), take, &err)) << err;
  }
  ::close(fd);
}

}  // namespace
}  // namespace lirndb_tools

#include "lirndb-tools/src/snapshot.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tools/support/run.h"
#include "tools/support/snapshot_records.h"

namespace lirndb_tools {
namespace {

using lirndb_tools_test::encode_snapshot_record;
using lirndb_tools_test::write_snapshot_file;

namespace fs = std::filesystem;

using lirndb_tools_test::slurp;

void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

IndexSnapshot empty_index() {
  IndexSnapshot s;
  s.config.max_connections = 16;
  s.config.max_connections_layer0 = 32;
  s.config.level_multiplier = 0.5f;
  s.config.ef_construction = 100;
  s.config.ef_search = 64;
  s.config.metric = 1;
  s.config.precision = 0;
  s.dimension = 3;
  return s;
}

IndexSnapshot small_index() {
  IndexSnapshot s = empty_index();
  const u128 big = (static_cast<u128>(0xfedcba9876543210ull) << 64) | 7;
  s.nodes.push_back({1, {1, 2, 3}, {{2, big}, {big}}, 1});
  s.nodes.push_back({2, {4, 5, 6}, {{1}}, 0});
  s.nodes.push_back({big, {-1, 0.5f, 9}, {{1, 2}, {1}}, 1});
  s.entry_point = 1;
  s.max_layer = 1;
  return s;
}

class SnapshotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lirndb_snap_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string load_error(const fs::path& p) {
    auto r = read_snapshot_file(p);
    return r.index() == 1 ? std::get<1>(r) : "(loaded)";
  }
  fs::path dir_;
};

TEST(SnapshotRecord, EmptyIndexGoldenBytes) {
  IndexSnapshot s = empty_index();
  s.saved_secs = 0x0102030405060708ull;
  s.saved_nanos = 0x0a0b0c0d;
  std::string r = encode_snapshot_record(s);
  ASSERT_EQ(r.size(), 117u);
  const std::string expected = std::string(
      "\x01\x00\x00\x00"                  // format version
      "\x10\x00\x00\x00\x00\x00\x00\x00"  // M
      "\x20\x00\x00\x00\x00\x00\x00\x00"  // M0
      "\x00\x00\x00\x3f"                  // level multiplier 0.5
      "\x64\x00\x00\x00\x00\x00\x00\x00"  // ef_construction
      "\x40\x00\x00\x00\x00\x00\x00\x00"  // ef_search
      "\x01\x00\x00\x00"                  // metric Euclidean
      "\x01\x00\x00\x00\x00"              // precision present, F32
      "\x01\x01\x01\x01\x00\x00\x00"      // flags
      "\x08\x00\x00\x00\x00\x00\x00\x00"  // pq_segments
      "\x08\x00\x00\x00\x00\x00\x00\x00"  // pq_bits
      "\x50\xc3\x00\x00\x00\x00\x00\x00"  // pq_train_threshold 50000
      "\x00\x00\x00\x00\x00\x00\x00\x00"  // node count
      "\x00"                              // no entry point
      "\x00\x00\x00\x00\x00\x00\x00\x00"  // max_layer
      "\x03\x00\x00\x00\x00\x00\x00\x00"  // dimension
      "\x08\x07\x06\x05\x04\x03\x02\x01"  // seconds
      "\x0d\x0c\x0b\x0a",                 // nanoseconds
      117);
  EXPECT_EQ(r, expected);
  // Without a precision the record is 4 bytes shorter from offset 45 on.
  s.config.precision.reset();
  EXPECT_EQ(encode_snapshot_record(s).size(), 113u);
}

TEST(SnapshotRecord, RoundTripAndTrailingBytes) {
  IndexSnapshot s = small_index();
  s.config.precision = 2;
  s.config.rng_config.enable_pq = true;
  std::string r = encode_snapshot_record(s);
  // 88 head + nodes + 17 entry + 8 + 8 + 12
  size_t node_bytes = 0;
  for (const auto& n : s.nodes) {
    node_bytes += 16 + 8 + 4 * n.vector.size() + 8 + 8;
    for (const auto& l : n.neighbors) node_bytes += 8 + 16 * l.size();
  }
  EXPECT_EQ(r.size(), 88 + node_bytes + 17 + 8 + 8 + 12);
  auto back = decode_snapshot_record(r + "trailing garbage");
  ASSERT_EQ(back.index(), 0u) << std::get<1>(back);
  EXPECT_EQ(std::get<0>(back), s);
}

TEST(SnapshotRecord, DecoderErrorTexts) {
  const std::string good = encode_snapshot_record(small_index());
  auto err = [](std::string bytes) {
    auto r = decode_snapshot_record(bytes);
    return r.index() == 1 ? std::get<1>(r) : "(decoded)";
  };
  auto with = [&](size_t off, char byte) {
    std::string b = good;
    b[off] = byte;
    return b;
  };
  EXPECT_EQ(err(good.substr(0, 100)), "io error: failed to fill whole buffer");
  EXPECT_EQ(err(""), "io error: failed to fill whole buffer");
  EXPECT_EQ(err(with(40, 3)), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(err(with(44, 2)), "tag for enum is not valid, found 2");
  EXPECT_EQ(err(with(45, 7)), "invalid value: integer `7`, expected variant index 0 <= i < 3");
  EXPECT_EQ(err(with(49, 5)), "invalid u8 while decoding bool, expected 0 or 1, found 5");

  IndexSnapshot s = empty_index();
  s.saved_secs = UINT64_MAX;
  s.saved_nanos = 1'500'000'000;
  EXPECT_EQ(err(encode_snapshot_record(s)), "overflow deserializing SystemTime epoch offset");
  s.saved_secs = (1ull << 63);
  s.saved_nanos = 0;
  EXPECT_EQ(err(encode_snapshot_record(s)), "overflow deserializing SystemTime");
  s.saved_secs = 10;
  s.saved_nanos = 2'000'000'001;  // carried into the seconds
  auto ok = decode_snapshot_record(encode_snapshot_record(s));
  ASSERT_EQ(ok.index(), 0u);
  EXPECT_EQ(std::get<0>(ok).saved_secs, 12u);
  EXPECT_EQ(std::get<0>(ok).saved_nanos, 1u);

  // A count of 2^64 - 1 nodes reserves a bounded amount, then runs out of data.
  std::string huge = encode_snapshot_record(empty_index());
  std::memset(huge.data() + 80, 0xff, 8);
  EXPECT_EQ(err(huge), "io error: failed to fill whole buffer");
}

TEST_F(SnapshotFile, SaveLoadSaveAndGzipFraming) {
  IndexSnapshot s = small_index();
  fs::path p = dir_ / "index.lirn";
  ASSERT_EQ(write_snapshot_file(p, s), std::nullopt);
  std::string bytes = slurp(p);
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(std::system(("gzip -t " + p.string()).c_str()), 0);

  auto loaded = read_snapshot_file(p);
  ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded);
  IndexSnapshot l = std::get<0>(loaded);
  EXPECT_GT(l.saved_secs, 1'600'000'000u);
  l.saved_secs = 0, l.saved_nanos = 0;
  EXPECT_EQ(l, s);

  // The same record without gzip loads through the plain attempt, and
  // bytes after the record or the member are ignored.
  spit(dir_ / "plain", encode_snapshot_record(s) + "xyz");
  auto plain = read_snapshot_file(dir_ / "plain");
  ASSERT_EQ(plain.index(), 0u) << std::get<1>(plain);
  EXPECT_EQ(std::get<0>(plain), s);
  spit(dir_ / "appended", bytes + "more bytes after the member");
  EXPECT_EQ(read_snapshot_file(dir_ / "appended").index(), 0u);
  fs::path tmp_left = p;
  tmp_left += ".tmp." + std::to_string(::getpid());
  EXPECT_FALSE(fs::exists(tmp_left));
}

// The compressor's member must not depend on how many blocks are in flight
// at once: every window gives the same bytes, and they inflate back to the
// record (zlib checks the CRC-32 and length). Sizes cover an empty record,
// exactly one and two blocks (an empty final block) and several windows'
// worth with a partial block; pieces are fed in odd lengths across blocks.
TEST(GzipEncoderWindow, SameMemberWhateverTheWindow) {
  auto encode = [](std::string_view record, size_t window) {
    std::string out, err;
    GzipEncoder gz(
        [&](std::string_view bytes, std::string*) {
          out.append(bytes);
          return true;
        },
        window);
    bool ok = gz.begin(&err);
    for (size_t at = 0; ok && at < record.size(); at += 77'777)
      ok = gz.write(record.substr(at, 77'777), &err);
    if (!ok || !gz.finish(&err)) ADD_FAILURE() << err;
    return out;
  };
  auto inflate_member = [](const std::string& member, size_t size) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    std::string out(size + 1, '\0');
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
  };
  constexpr size_t kMiB = size_t{1} << 20;
  for (const size_t size : {size_t{0}, kMiB, 2 * kMiB, 5 * kMiB + 12'345}) {
    // Repeats at long and short distances, so blocks reach into their dictionary.
    std::string record(size, '\0');
    uint32_t x = 7;
    for (size_t i = 0; i < size; ++i) {
      x = x * 1664525u + 1013904223u;
      record[i] = i >= 40'000 && (x >> 28) < 12 ? record[i - 40'000 + (x >> 30)]
                                                : static_cast<char>('a' + (x >> 29));
    }
    const std::string one = encode(record, 1);
    // EXPECT_TRUE: a mismatch would print megabytes.
    EXPECT_TRUE(inflate_member(one, size) == record) << size;
    for (const size_t window : {size_t{2}, size_t{3}, size_t{0}}) {
      EXPECT_TRUE(encode(record, window) == one) << size << " bytes, window " << window;
    }
    if (size == 0) {
      EXPECT_EQ(gzip_member(record), one);
    }
  }
}

// A write that fails stops the encoding wherever the blocks in flight are:
// the failure comes back with its text, nothing is emitted after it, and the
// encoder goes away only once its blocks are done (a sanitizer run sees a
// block outliving its buffers). Failures hit the header, the first block and
// one with a window's worth of blocks still compressing.
TEST(GzipEncoderWindow, FailedEmitStopsTheEncoding) {
  std::string record(6 * (size_t{1} << 20) + 1000, '\0');
  uint32_t x = 3;
  for (char& c : record) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 26);
  for (const size_t window : {size_t{1}, size_t{3}, size_t{0}}) {
    for (const int fail_at : {1, 2, 5}) {
      SCOPED_TRACE(::testing::Message() << "window " << window << ", emit " << fail_at);
      int calls = 0;
      std::string err;
      bool ok;
      {
        GzipEncoder gz(
            [&](std::string_view, std::string* e) {
              if (++calls < fail_at) return true;
              *e = "no space left";
              return false;
            },
            window);
        ok = gz.begin(&err);
        for (size_t at = 0; ok && at < record.size(); at += 500'000)
          ok = gz.write(std::string_view(record).substr(at, 500'000), &err);
        ok = ok && gz.finish(&err);
      }
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, "no space left");
      EXPECT_EQ(calls, fail_at);
    }
  }
}

TEST_F(SnapshotFile, LoadFailures) {
  EXPECT_EQ(load_error(dir_ / "missing"), "Failed to load index: Failed to open file \"" +
                                              (dir_ / "missing").string() +
                                              "\": No such file or directory (os error 2)");

  IndexSnapshot v2 = small_index();
  v2.format_version = 2;
  spit(dir_ / "v2", encode_snapshot_record(v2));
  EXPECT_EQ(load_error(dir_ / "v2"), "Failed to load index: Incompatible version: 2 (expected 1)");
  spit(dir_ / "v2.gz", gzip_member(encode_snapshot_record(v2)));
  EXPECT_NE(load_error(dir_ / "v2.gz"), "(loaded)");

  std::string rec = encode_snapshot_record(small_index());
  spit(dir_ / "cut", rec.substr(0, 120));
  EXPECT_EQ(load_error(dir_ / "cut"),
            "Failed to load index: Deserialization failed: io error: failed to fill whole buffer");

  // A damaged file that begins with the gzip magic is reported by the gzip
  // attempt: reading it as a plain record only gives a misleading text.
  std::string gz = gzip_member(rec);
  spit(dir_ / "gzcut", gz.substr(0, gz.size() / 2));
  EXPECT_EQ(load_error(dir_ / "gzcut"),
            "Failed to load index: Deserialization failed: io error: failed to fill whole buffer");
  std::string badcrc = gz;
  badcrc[badcrc.size() - 6] ^= 0x55;
  spit(dir_ / "badcrc", badcrc);
  EXPECT_EQ(load_error(dir_ / "badcrc"),
            "Failed to load index: Deserialization failed: io error: incorrect data check");
}

TEST_F(SnapshotFile, StructureIsValidated) {
  struct Case {
    const char* what;
    void (*mutate)(IndexSnapshot&);
    const char* error;
  };
  const Case cases[] = {
      {"short vector", [](IndexSnapshot& s) { s.nodes[1].vector.pop_back(); },
       "Invalid snapshot: node 1 has 2 values, dimension is 3"},
      {"lists vs level", [](IndexSnapshot& s) { s.nodes[1].level = 1; },
       "Invalid snapshot: node 1 has 1 neighbour lists for level 1"},
      {"level too high", [](IndexSnapshot& s) { s.nodes[1].level = 200; },
       "Invalid snapshot: node 1 has level 200 above 127"},
      {"too many neighbours", [](IndexSnapshot& s) { s.nodes[1].neighbors[0].assign(4, 1); },
       "Invalid snapshot: node 1 lists 4 neighbours among 3 nodes"},
      {"entry level", [](IndexSnapshot& s) { s.entry_point = 2; },
       "Invalid snapshot: entry point level 0 disagrees with top layer 1"},
      {"top layer", [](IndexSnapshot& s) { s.max_layer = 128; },
       "Invalid snapshot: top layer 128 exceeds 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IndexSnapshot s = small_index();
    c.mutate(s);
    spit(dir_ / "bad", gzip_member(encode_snapshot_record(s)));
    EXPECT_EQ(load_error(dir_ / "bad"), std::string("Failed to load index: ") + c.error);
  }
  // An entry id that is not among the nodes is allowed: it loads as no entry.
  IndexSnapshot s = small_index();
  s.entry_point = 99;
  EXPECT_EQ(validate_snapshot(s), std::nullopt);
}

TEST_F(SnapshotFile, FailedSaveKeepsTheEarlierFile) {
  fs::path p = dir_ / "keep.lirn";
  ASSERT_EQ(write_snapshot_file(p, small_index()), std::nullopt);
  std::string before = slurp(p);
  auto err = write_snapshot_file(dir_ / "no_such_dir" / "x.lirn", small_index());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "Failed to create file: No such file or directory (os error 2)");
  EXPECT_EQ(slurp(p), before);

  // A save over it whose file cannot grow (here past the file size limit)
  // fails part way with the system's text and leaves no temporary behind.
  IndexSnapshot big = empty_index();
  big.dimension = 256;
  uint32_t x = 99;
  for (u128 id = 0; id < 8192; ++id) {
    SnapshotNode n{id, std::vector<float>(256), {{}}, 0};
    for (float& f : n.vector) f = static_cast<float>(x = x * 1664525u + 1013904223u);
    big.nodes.push_back(std::move(n));
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 1 << 20;  // the record takes 8 MiB and hardly compresses
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  err = write_snapshot_file(p, big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, handler);
  EXPECT_EQ(err, "Serialization failed: io error: File too large (os error 27)");
  EXPECT_EQ(slurp(p), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// fsync of a directory fails with EIO while set (see fsync below).
std::atomic<bool> fail_directory_sync{false};

TEST_F(SnapshotFile, FailedDirectorySyncIsReported) {
  fs::path p = dir_ / "dir_sync.lirn";
  fail_directory_sync = true;
  auto err = write_snapshot_file(p, small_index());
  fail_directory_sync = false;
  // The file is in place, but its name may not survive a crash.
  EXPECT_EQ(err, "Serialization failed: io error: Input/output error (os error 5)");
  EXPECT_TRUE(fs::is_regular_file(p));
}

}  // namespace
}  // namespace lirndb_tools

// Stands in for the C library's fsync in this test binary, so that a failed
// sync of a directory can be produced on demand.
extern "C" int fsync(int fd) {
  struct stat st {};
  if (lirndb_tools::fail_directory_sync && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

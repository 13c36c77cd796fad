#include "lirndb-core/posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

namespace lirndb_core {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lirndb_posix_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Only the named file is left in the directory: no temporary stays behind.
  void expect_only(const fs::path& p) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_EQ(e.path(), p);
      ++n;
    }
    EXPECT_EQ(n, 1u);
  }
  static std::function<SysStatus(int)> writes(std::string text) {
    return [text](int fd) { return write_all(fd, text); };
  }

  fs::path dir_;
};

TEST_F(ReplaceFileTest, ReplaceModes) {
  struct Case {
    const char* name;
    bool existing;
    ReplaceMode mode;
    const char* expected;
  };
  const Case cases[] = {
      {"new file", false, ReplaceMode::kReplace, "new"},
      {"replaces an existing file", true, ReplaceMode::kReplace, "new"},
      {"creates when absent", false, ReplaceMode::kKeepExisting, "new"},
      {"keeps an existing file", true, ReplaceMode::kKeepExisting, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / "f";
    fs::remove(p);
    if (c.existing) std::ofstream(p) << "old";
    ASSERT_TRUE(replace_file(p, writes("new"), c.mode).ok());
    EXPECT_EQ(read(p), c.expected);
    expect_only(p);
  }
}

TEST_F(ReplaceFileTest, FailedWriteLeavesTheOldFile) {
  const fs::path p = dir_ / "f";
  std::ofstream(p) << "old";
  auto r = replace_file(p, [](int fd) -> SysStatus {
    (void)write_all(fd, std::string_view("partial"));
    return errno_code(ENOSPC);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, ReplaceStep::kWrite);
  EXPECT_EQ(r.error().code.value(), ENOSPC);
  EXPECT_EQ(read(p), "old");
  expect_only(p);
}

TEST_F(ReplaceFileTest, ThrowingWriterLeavesNoTemporary) {
  const fs::path p = dir_ / "f";
  std::ofstream(p) << "old";
  EXPECT_THROW((void)replace_file(p,
                                  [](int fd) -> SysStatus {
                                    (void)write_all(fd, std::string_view("partial"));
                                    throw std::bad_alloc();
                                  }),
               std::bad_alloc);
  EXPECT_EQ(read(p), "old");
  expect_only(p);
}

TEST_F(ReplaceFileTest, MissingDirectoryFailsAtCreate) {
  auto r = replace_file(dir_ / "absent" / "f", writes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, ReplaceStep::kCreate);
  EXPECT_EQ(r.error().code.value(), ENOENT);
}

// Nothing already at a name is opened: a FIFO (which would block an open
// for ever) or a hard link to an outside file at the temporary name that
// older versions used, "<path>.tmp.<pid>", is left as it is, and the new
// contents land under `path` alone.
TEST_F(ReplaceFileTest, PlantedFileAtTheOldTemporaryNameIsNotOpened) {
  enum class Kind { kFifo, kHardLink };
  const fs::path outside_dir = dir_ / "outside";
  fs::create_directories(outside_dir);
  const fs::path outside = outside_dir / "victim";
  for (const Kind kind : {Kind::kFifo, Kind::kHardLink}) {
    for (const ReplaceMode mode : {ReplaceMode::kReplace, ReplaceMode::kKeepExisting}) {
      SCOPED_TRACE(std::string(kind == Kind::kFifo ? "fifo" : "hard link") +
                   (mode == ReplaceMode::kReplace ? ", replace" : ", keep existing"));
      const fs::path p = dir_ / "f";
      fs::path planted = p;
      planted += ".tmp." + std::to_string(::getpid());
      fs::remove(p);
      fs::remove(planted);
      std::ofstream(outside, std::ios::trunc) << "outside";
      if (kind == Kind::kFifo) {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
      } else {
        fs::create_hard_link(outside, planted);
      }
      ASSERT_TRUE(replace_file(p, writes("new"), mode).ok());
      EXPECT_EQ(read(p), "new");
      EXPECT_EQ(read(outside), "outside");
      EXPECT_EQ(fs::symlink_status(planted).type(),
                kind == Kind::kFifo ? fs::file_type::fifo : fs::file_type::regular);
      fs::remove(planted);
    }
  }
}

// While the writer runs, the new file has no name in the directory: a
// process killed then leaves nothing behind.
TEST_F(ReplaceFileTest, TemporaryHasNoNameWhileWritten) {
  const fs::path p = dir_ / "f";
  std::ofstream(p) << "old";
  ASSERT_TRUE(replace_file(p, [&](int fd) {
                expect_only(p);
                return write_all(fd, std::string_view("new"));
              }).ok());
  EXPECT_EQ(read(p), "new");
}

// The named fallback: a fresh file under a random name each call, created
// exclusively, and removed by remove_pending_temporaries only while a
// replace_file lists it.
TEST_F(ReplaceFileTest, ExclusiveTemporariesTakeFreshNames) {
  auto dir = open_file(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());
  std::string a, b;
  auto fa = create_exclusive_temporary(dir->get(), "f", &a);
  auto fb = create_exclusive_temporary(dir->get(), "f", &b);
  ASSERT_TRUE(fa.ok() && fb.ok());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("f.tmp.", 0), 0u);
  EXPECT_EQ(a.size(), std::string("f.tmp.").size() + 16);
  EXPECT_TRUE(fs::is_regular_file(dir_ / a));
  EXPECT_TRUE(write_all(fa->get(), "x").ok());
  remove_pending_temporaries();
  EXPECT_TRUE(fs::exists(dir_ / a));
}

// open_at resolves a name against the directory descriptor, not the working
// directory, and closes on exec like open_file.
TEST_F(ReplaceFileTest, OpenAtIsRelativeToTheDirectory) {
  auto dir = open_file(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());
  auto made = open_at(dir->get(), "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(write_all(made->get(), "x").ok());
  EXPECT_EQ(read(dir_ / "f"), "x");
  EXPECT_EQ(open_at(dir->get(), "f", O_WRONLY | O_CREAT | O_EXCL).error().value(), EEXIST);
  EXPECT_EQ(open_at(dir->get(), "missing", O_RDONLY).error().value(), ENOENT);
}

TEST(PosixFile, FdOwnsOneDescriptor) {
  auto opened = open_file("/dev/null", O_RDONLY);
  ASSERT_TRUE(opened.ok());
  Fd a = std::move(opened).value();
  const int raw = a.get();
  Fd b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(b.close().ok());
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed exactly once
  EXPECT_EQ(open_file("/nonexistent/x", O_RDONLY).error().value(), ENOENT);
  EXPECT_TRUE(fsync_directory("").ok());
}

}  // namespace
}  // namespace lirndb_core

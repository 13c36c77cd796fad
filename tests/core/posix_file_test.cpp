#include "lirndb-core/posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

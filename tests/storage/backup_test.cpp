/*
 * Runs the file-level steps of a backup on real directory trees: which paths a walk lists, what
 * the checksums are, and how failures read as text. A test builds its tree with write() under a
 * directory of its own, walks it into a list of relative and absolute paths, and compares that
 * list or passes the absolute paths on to the checksum. File checksums are held against the
 * sha256sum program, which therefore has to be installed where the tests run. Named pipes and
 * links are included because a walk that followed or opened them could hang.
 */
#include "lirndb-storage/src/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lirndb_storage {
namespace {

namespace fs = std::filesystem;

// mgr_ is built on a path that need not exist: the tests use it for methods that are given their
// own path or data. Tests that walk a database construct a BackupManager on that directory
// instead.
class BackupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directory.
    root_ = fs::temp_directory_path() /
            ("lirndb_backup_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that was killed may have left files under the same name, and they would show
    // up in the walks.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates the parent directories as needed, so tests can name nested files directly. The stream
  // is a temporary that closes at the end of its statement, so the content is in the file before
  // the path is returned.
  fs::path write(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Keeps the order of the list, so the comparisons check sorting as well as content.
  static std::vector<std::string> relative(const BackupFileList& list) {
    std::vector<std::string> out;
    for (const auto& [rel, abs] : list) out.push_back(rel);
    return out;
  }

  fs::path root_;
  BackupManager mgr_{"unused"};
};

TEST_F(BackupFiles, WalkListsRegularFilesOnlySortedAndNeverFollowsLinks) {
  fs::path db = root_ / "db";
  write("db/wal.log", "w");
  write("db/.lock", "123");
  write("db/sub/x.dat", "x");
  write("db/sub/deeper/y", "y");
  // The name contains the byte 0xff, which is not valid UTF-8. The literal is split because a is a
  // hex digit and would extend the escape.
  write(
      "db/b\xff"
      "ad",
      "z");
  fs::create_directories(db / "empty");
  write("outside/secret", "s");
  fs::create_symlink(root_ / "outside", db / "link_dir");
  fs::create_symlink(root_ / "outside/secret", db / "link_file");
  fs::create_symlink(db, db / "sub/loop");  // a cycle through a link
  ASSERT_EQ(::mkfifo((db / "fifo").c_str(), 0600), 0);

  BackupManager m(db);
  auto files = m.collect_files();
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  // The relative name carries U+FFFD (EF BF BD) in place of the bad byte, and the empty directory
  // leaves no entry. The order is by whole path, so sub/deeper/y comes before sub/x.dat.
  EXPECT_EQ(relative(*files), (std::vector<std::string>{".lock",
                                                        "b\xEF\xBF\xBD"
                                                        "ad",
                                                        "sub/deeper/y", "sub/x.dat", "wal.log"}));
  // The absolute paths must keep the raw byte, because the replaced name would not open the file.
  std::vector<fs::path> abs;
  for (const auto& f : *files) abs.push_back(f.second);
  EXPECT_EQ(abs, (std::vector<fs::path>{db / ".lock",
                                        db / "b\xff"
                                             "ad",
                                        db / "sub/deeper/y", db / "sub/x.dat", db / "wal.log"}));

  // Backup side: only the top-level manifest is left out.
  fs::path bk = root_ / "bk";
  write("bk/manifest.json", "{}");
  write("bk/sub/manifest.json", "{}");
  write("bk/wal.log", "w");
  auto backup = mgr_.collect_backup_files(bk);
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(relative(*backup), (std::vector<std::string>{"sub/manifest.json", "wal.log"}));
}

TEST_F(BackupFiles, WalkEdgesAndFailures) {
  fs::create_directories(root_ / "empty_db/empty_sub");
  // A tree with directories but no files is a success with an empty list, not an error.
  auto empty = BackupManager(root_ / "empty_db").collect_files();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto missing = BackupManager(root_ / "nope").collect_files();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Backup error: Source database path does not exist");

  auto missing_bk = mgr_.collect_backup_files(root_ / "nope");
  ASSERT_FALSE(missing_bk.ok());
  EXPECT_EQ(missing_bk.error().to_string(),
            "Backup error: Failed to read directory: No such file or directory");

  // A walk of a subdirectory keeps paths relative to the root and appends.
  write("r/a/b/c", "c");
  BackupFileList list{{"pre", "pre"}};
  // The first path is where the walk starts, the second what names are relative to: starting in
  // r/a with root r yields a/b/c, not b/c.
  ASSERT_TRUE(BackupManager::collect_files_recursive(root_ / "r/a", root_ / "r", list).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].first, "a/b/c");
  EXPECT_EQ(list[1].second, root_ / "r" / "a/b/c");
}

TEST_F(BackupFiles, FileChecksumsEqualSha256sum) {
  // The fixed seed makes a failing content reproducible. Of the small sizes, 55 is the longest
  // input that fits one 64-byte SHA-256 block with its 9 bytes of padding, and 64 fills a block so
  // that the padding needs another.
  std::mt19937_64 rng(7);
  // Around the 8192-byte read size, and 20000 = 8192 + 8192 + 3616.
  for (size_t size : {0, 1, 55, 64, 8191, 8192, 8193, 20000, 100003}) {
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    fs::path p = write(fmt::format("f{}", size), content);
    auto ours = mgr_.calculate_file_checksum(p);
    ASSERT_TRUE(ours.ok()) << ours.error().to_string();

    std::string cmd = "sha256sum '" + p.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[65] = {};
    // A SHA-256 sum is 32 bytes, so the first 64 characters are its hex digits; the file name that
    // follows is not read.
    ASSERT_EQ(std::fread(buf, 1, 64, pipe), 64u);
    ::pclose(pipe);
    EXPECT_EQ(*ours, std::string(buf, 64)) << size;
    // Hashing the file piece by piece and hashing the content in one call must agree.
    EXPECT_EQ(*ours, mgr_.calculate_string_checksum(content)) << size;
  }
  EXPECT_EQ(mgr_.calculate_string_checksum(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mgr_.calculate_string_checksum("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto missing = mgr_.calculate_file_checksum(root_ / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "Backup error: Failed to open file for checksum: No such file or directory");
  // POSIX lets a directory be opened for reading, so the refusal has to come from a check of the
  // file type.
  auto dir = mgr_.calculate_file_checksum(root_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().to_string(),
            "Backup error: Failed to open file for checksum: not a regular file");
}

TEST_F(BackupFiles, CombinedChecksumIsIndependentOfListingOrder) {
  const std::string a(64, 'a'), b(64, 'b');
  // The hashed text has one path:checksum entry per file, sorted by path, with a newline between
  // entries and none at the end.
  const std::string want = mgr_.calculate_string_checksum("db/x:" + a + "\nwal.log:" + b);
  EXPECT_EQ(mgr_.calculate_combined_checksum({{"wal.log", b}, {"db/x", a}}), want);
  EXPECT_EQ(mgr_.calculate_combined_checksum({{"db/x", a}, {"wal.log", b}}), want);
  EXPECT_EQ(mgr_.calculate_combined_checksum({}), mgr_.calculate_string_checksum(""));
}

// Opening a FIFO for reading normally waits until a writer opens it, so the work runs on another
// thread and the test waits with a time limit.
TEST_F(BackupFiles, FifoInTheDatabaseDoesNotHangABackup) {
  fs::path db = root_ / "db";
  write("db/wal.log", "data");
  const fs::path fifo = db / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The walk and the checksums as a backup runs them; a blocked open would
  // wait for a writer forever.
  auto run = std::async(std::launch::async, [&] {
    BackupManager m(db);
    auto files = m.collect_files();
    std::vector<std::string> sums;
    if (files.ok()) {
      for (const auto& [rel, abs] : *files)
        sums.push_back(m.calculate_file_checksum(abs).ok() ? rel : "failed " + rel);
    }
    // The walk already leaves the FIFO out, so it is also passed in directly to test the
    // checksum's own check.
    auto direct = m.calculate_file_checksum(fifo);
    sums.push_back(direct.ok() ? "fifo read" : direct.error().message());
    return sums;
  });
  // The future from std::async waits for its thread when destroyed, so failing alone would still
  // hang. Opening the write end lets a blocked reader continue.
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release the blocked reader so the test can end, then fail.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // Without a reader the non-blocking open fails and gives a negative descriptor, so there may
    // be nothing to close.
    if (fd >= 0) ::close(fd);
    FAIL() << "backup blocked on a FIFO";
  }
  EXPECT_EQ(run.get(), (std::vector<std::string>{
                           "wal.log", "Failed to open file for checksum: not a regular file"}));
}

// The mappers add the phrase for the failed step, and to_string() puts "Backup error: " in front.
// message() leaves that prefix out, as the FIFO test shows.
TEST(BackupErrors, MapperTexts) {
  EXPECT_EQ(backup_create_dir_error("Permission denied").to_string(),
            "Backup error: Failed to create directory: Permission denied");
  EXPECT_EQ(backup_write_manifest_error("No space left on device").to_string(),
            "Backup error: Failed to write manifest: No space left on device");
  EXPECT_EQ(backup_serialize_manifest_error("bad").to_string(),
            "Backup error: Failed to serialize manifest: bad");
  EXPECT_EQ(backup_restore_file_error("sub/x.dat", "Is a directory").to_string(),
            "Backup error: Failed to restore file sub/x.dat: Is a directory");
}

}  // namespace
}  // namespace lirndb_storage

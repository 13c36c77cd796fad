// Transactions, single-key calls and the batch wire formats through the
// exports, with the counters they move.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ffi/ffi_fixture.h"
#include "lirndb-storage/src/ffi/lifecycle.h"

namespace lirndb_test {
namespace {

using KvCalls = FfiDb;

TEST_F(KvCalls, CountersMoveAsCallsAreMadeAndNotForRefusedArguments) {
  TxnHandle t = lirndb_begin_txn(db_);
  ASSERT_EQ(lirndb_put(db_, t, bytes("abc"), 3, bytes("defg"), 4), 0);
  ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  EXPECT_EQ(counters().transactions_started, 1u);
  EXPECT_EQ(counters().transactions_committed, 1u);
  EXPECT_EQ(counters().bytes_written, 7u);

  // Refused before anything is counted.
  EXPECT_EQ(lirndb_put(db_, t, nullptr, 0, bytes("v"), 1), -1);
  EXPECT_EQ(lirndb_put(db_, t, bytes("k"), 1, nullptr, 0), -1);
  EXPECT_EQ(lirndb_put_path(db_, t, "\xff", bytes("v"), 1), -1);
  EXPECT_EQ(counters().bytes_written, 7u);

  // A failed put (unknown transaction) and a failed commit still count.
  EXPECT_EQ(lirndb_put(db_, t, bytes("k"), 1, bytes("v"), 1), -1);
  EXPECT_EQ(counters().bytes_written, 9u);
  const TxnCommitResult failed = lirndb_commit(db_, t);
  EXPECT_EQ(failed.status, -1);
  EXPECT_EQ(failed.commit_ts, 0u);
  EXPECT_EQ(counters().transactions_committed, 2u);
  EXPECT_EQ(lirndb_abort(db_, t), -1);
  EXPECT_EQ(counters().transactions_aborted, 1u);

  TxnHandle r = lirndb_begin_read_only(db_);
  uint8_t* out;
  size_t len;
  ASSERT_EQ(lirndb_get(db_, r, bytes("abc"), 3, &out, &len), 0);
  EXPECT_EQ(take_bytes(out, len), "defg");
  EXPECT_EQ(lirndb_exists(db_, r, bytes("abc"), 3), 1);
  EXPECT_EQ(lirndb_exists(db_, r, bytes("nope"), 4), 0);
  EXPECT_EQ(counters().bytes_read, 8u);
  EXPECT_EQ(counters().transactions_started, 2u);
  EXPECT_EQ(lirndb_get(db_, TxnHandle{12345, 12345}, bytes("abc"), 3, &out, &len), -1);
}

// What a get hands back, straight from the memtable: the visible value, an
// empty one, the reader's own pending write, or nothing (1) for a key never
// written or deleted; bytes_read counts only what came back.
TEST_F(KvCalls, GetReturnsTheVisibleValueOrNothing) {
  put_committed("full", "value");
  put_committed("empty", "");
  put_committed("gone", "old");
  TxnHandle d = lirndb_begin_txn(db_);
  ASSERT_EQ(lirndb_delete(db_, d, bytes("gone"), 4), 0);
  ASSERT_EQ(lirndb_commit(db_, d).status, 0);
  TxnHandle t = lirndb_begin_txn(db_);
  ASSERT_EQ(lirndb_put(db_, t, bytes("mine"), 4, bytes("pending"), 7), 0);
  const uint64_t before = counters().bytes_read;
  const struct {
    std::string key;
    int32_t rc;
    std::string value;
  } cases[] = {{"full", 0, "value"},
               {"empty", 0, ""},
               {"mine", 0, "pending"},
               {"gone", 1, ""},
               {"never", 1, ""}};
  for (const auto& c : cases) {
    uint8_t* out = nullptr;
    size_t len = 99;
    ASSERT_EQ(lirndb_get(db_, t, bytes(c.key), c.key.size(), &out, &len), c.rc) << c.key;
    if (c.rc == 0) {
      EXPECT_EQ(take_bytes(out, len), c.value) << c.key;
    }
    EXPECT_EQ(lirndb_exists(db_, t, bytes(c.key), c.key.size()), c.rc == 0 ? 1 : 0) << c.key;
  }
  EXPECT_EQ(counters().bytes_read - before, 2 * (5u + 7u));
  ASSERT_EQ(lirndb_abort(db_, t), 0);
}

// A write refused for a conflict leaves nothing the committing transaction
// could bring back after a reopen.
TEST_F(KvCalls, RefusedWriteThenCommitDoesNotComeBack) {
  TxnHandle holder = lirndb_begin_txn(db_);
  ASSERT_EQ(lirndb_put(db_, holder, bytes("k"), 1, bytes("held"), 4), 0);
  TxnHandle t = lirndb_begin_txn(db_);
  ASSERT_EQ(lirndb_put(db_, t, bytes("ok"), 2, bytes("1"), 1), 0);
  EXPECT_EQ(lirndb_put(db_, t, bytes("k"), 1, bytes("refused"), 7), -1);
  ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  ASSERT_EQ(lirndb_abort(db_, holder), 0);
  reopen();
  TxnHandle r = lirndb_begin_read_only(db_);
  EXPECT_EQ(lirndb_exists(db_, r, bytes("k"), 1), 0);
  EXPECT_EQ(lirndb_exists(db_, r, bytes("ok"), 2), 1);
}

// Reads leave the log as it was: no begin or commit records for
// transactions that wrote nothing.
TEST_F(KvCalls, TenThousandReadTransactionsLeaveTheLogUnchanged) {
  put_committed("k", "v");
  ASSERT_EQ(lirndb_shutdown(db_), 0);  // everything written out
  const auto before = std::filesystem::file_size(wal());
  for (int i = 0; i < 10000; ++i) {
    TxnHandle t = i % 2 ? lirndb_begin_txn(db_) : lirndb_begin_read_only(db_);
    uint8_t* out;
    size_t len;
    ASSERT_EQ(lirndb_get(db_, t, bytes("k"), 1, &out, &len), 0);
    lirndb_free_bytes(out, len);
    ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  }
  reopen();
  EXPECT_EQ(std::filesystem::file_size(wal()), before);
}

TEST_F(KvCalls, PutAndDeleteManyStopAtTheFirstCutOffEntry) {
  std::string huge;
  append_u32(huge, 0xFFFFFFFFu);
  struct Case {
    const char* name;
    std::string puts;  // a put list
    int32_t put_rc;
    std::string keys;  // a key list
    int32_t delete_rc;
  } cases[] = {
      {"count 0", with_count(0), 0, with_count(0), 0},
      {"count 3, two entries", with_count(3, put_entry("a", "1") + put_entry("b", "22")), 2,
       with_count(3, key_entry("a") + key_entry("b")), 2},
      {"count far beyond the buffer", with_count(0xFFFFFFFFu), 0, with_count(0xFFFFFFFFu), 0},
      {"length past the end", with_count(2, put_entry("a", "1") + "\x01\0\0\0" + huge + "k"), 1,
       with_count(2, key_entry("a") + huge + "k"), 1},
      {"second key says 10, five bytes follow", with_count(2, put_entry("a", "1")), 1,
       with_count(2, key_entry("a") + std::string("\x0a\0\0\0", 4) + "12345"), 1},
      {"three bytes", std::string("\x01\0\0", 3), -1, std::string("\x01\0\0", 3), -1},
  };
  for (const Case& c : cases) {
    TxnHandle t = lirndb_begin_txn(db_);
    EXPECT_EQ(lirndb_put_many(db_, t, bytes(c.puts), c.puts.size()), c.put_rc) << c.name;
    EXPECT_EQ(lirndb_delete_many(db_, t, bytes(c.keys), c.keys.size()), c.delete_rc) << c.name;
    ASSERT_EQ(lirndb_abort(db_, t), 0);
  }
  TxnHandle t = lirndb_begin_txn(db_);
  const std::string list = with_count(1, key_entry("a"));
  EXPECT_EQ(lirndb_put_many(db_, t, nullptr, 8), -1);
  EXPECT_EQ(lirndb_delete_many(nullptr, t, bytes(list), list.size()), -1);
  // What a batch wrote before it stopped stays in the transaction.
  const std::string two = with_count(5, put_entry("p", "1") + put_entry("q", "2"));
  ASSERT_EQ(lirndb_put_many(db_, t, bytes(two), two.size()), 2);
  ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  TxnHandle r = lirndb_begin_read_only(db_);
  EXPECT_EQ(lirndb_exists(db_, r, bytes("q"), 1), 1);
}

TEST_F(KvCalls, GetManyRepliesOneStatusPerRequestedEntry) {
  put_committed("k", "x");
  std::string huge;
  append_u32(huge, 0xFFFFFFFFu);
  struct Case {
    const char* name;
    std::string request;
    int32_t rc;
    std::string reply;
  } cases[] = {
      {"found, absent, cut off", with_count(3, key_entry("k") + key_entry("z") + "\x05\0"), 0,
       std::string("\x03\0\0\0\x00\x01\0\0\0x\x01\x02", 12)},
      {"count 0", with_count(0), 0, std::string("\0\0\0\0", 4)},
      {"key length past the end", with_count(2, huge + "k"), 0,
       std::string("\x02\0\0\0\x02\x02", 6)},
      {"count far beyond the buffer", with_count(0xFFFFFFFFu), -1, ""},
      {"three bytes", std::string("\x01\0\0", 3), -1, ""},
  };
  for (const Case& c : cases) {
    TxnHandle t = lirndb_begin_read_only(db_);
    uint8_t* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(lirndb_get_many(db_, t, bytes(c.request), c.request.size(), &out, &len), c.rc)
        << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(take_bytes(out, len), c.reply) << c.name;
    }
    ASSERT_EQ(lirndb_commit(db_, t).status, 0);
  }
}

TEST(OpenConfig, SettingsApplyOnlyWhereTheirFlagIsSet) {
  using lirndb_storage::ffi::apply_open_config;
  const lirndb_storage::DatabaseConfig def = lirndb_storage::ffi::default_open_config();
  OpenConfig none{};
  EXPECT_EQ(apply_open_config(none), def);

  OpenConfig c{};
  c.sync_mode = 7;
  c.index_policy = 9;
  c.group_commit = 0;
  c.flush_setting = 4;
  EXPECT_EQ(apply_open_config(c), def) << "values without their flags change nothing";
  c.sync_mode_set = c.index_policy_set = c.group_commit_set = c.flush_setting_set = 1;
  c.memtable_size_bytes = 4096;
  auto got = apply_open_config(c);
  EXPECT_EQ(got.sync_mode, 2);
  EXPECT_EQ(got.index_policy, 3);
  EXPECT_EQ(got.group_commit, 0);
  EXPECT_EQ(got.flush_setting, 4);
  EXPECT_EQ(got.memtable_size_bytes, 4096u);
  c.sync_mode = 0;
  c.group_commit = 5;
  EXPECT_EQ(apply_open_config(c).sync_mode, 0);
  EXPECT_EQ(apply_open_config(c).group_commit, 1);
}

// A directory is never open twice in one process with two counters on one
// log: a second exclusive open, or a multi-process open of a directory open
// exclusively, fails.
TEST_F(KvCalls, SecondOpenOfAnOpenDirectoryFails) {
  EXPECT_EQ(lirndb_open(dir_.path().c_str()), nullptr);
  EXPECT_EQ(lirndb_open_concurrent(dir_.path().c_str()), nullptr);
}

// An empty path names no directory: the open calls refuse it instead of
// making the working directory the database.
TEST(OpenCalls, AnEmptyPathIsRefused) {
  ScratchDir cwd;
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  DatabaseHandle* opened[] = {lirndb_open(""), lirndb_open_with_config("", OpenConfig{}),
                              lirndb_open_concurrent("")};
  // Closed here: a handle opened on "" would write into the working directory.
  for (DatabaseHandle* h : opened) lirndb_close(h);
  std::filesystem::current_path(saved);
  for (size_t i = 0; i < std::size(opened); ++i) EXPECT_EQ(opened[i], nullptr) << i;
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// A damaged .mvcc_metadata left behind once every process has closed the
// database does not keep multi-process mode out: the next open rebuilds it.
TEST(MultiProcessOpen, DamagedMetadataIsRebuiltOnceNoOneHoldsTheDirectory) {
  ScratchDir dir;
  const std::filesystem::path meta = dir.path() / ".mvcc_metadata";
  DatabaseHandle* db = lirndb_open_concurrent(dir.path().c_str());
  ASSERT_NE(db, nullptr);
  TxnHandle t = lirndb_begin_txn(db);
  ASSERT_EQ(lirndb_put(db, t, bytes("k"), 1, bytes("v"), 1), 0);
  ASSERT_EQ(lirndb_commit(db, t).status, 0);
  lirndb_close(db);
  std::filesystem::resize_file(meta, 3);

  db = lirndb_open(dir.path().c_str());  // the exclusive open never reads the file
  ASSERT_NE(db, nullptr);
  lirndb_close(db);
  for (int round = 0; round < 2; ++round) {
    db = lirndb_open_concurrent(dir.path().c_str());
    ASSERT_NE(db, nullptr) << "round " << round;
    EXPECT_EQ(read_all(db), (std::map<std::string, std::string>{{"k", "v"}}));
    lirndb_close(db);
  }
  EXPECT_EQ(std::filesystem::file_size(meta), 65600u);
}

// Nothing the library writes in its database directory is written through
// a link planted there: the file outside keeps its contents. A link in
// place of a file of the library's own is replaced by a file (the database
// stays usable); one in place of the log is refused, since the log it
// names may hold the data. A name the open does not use (.lock, in
// multi-process mode, and the old temporary name of the metadata file)
// keeps its link.
TEST(PlantedLinks, NoFileOutsideTheDirectoryIsWritten) {
  enum class Kind { kSymlink, kHardLink };
  enum class When { kBeforeOpen, kAfterOpen };
  enum class Mode { kExclusive, kMultiProcess };
  enum class Then { kClose, kShutdown, kTruncateLog };
  struct Case {
    std::string name;
    Kind kind;
    When when;
    Mode mode;
    Then then;
    bool opens;
    bool replaced = true;  // the link is gone once the database is closed
  };
  const std::string tmp_name = ".mvcc_metadata.tmp." + std::to_string(::getpid());
  const Case cases[] = {
      {".clean_shutdown", Kind::kSymlink, When::kAfterOpen, Mode::kExclusive, Then::kClose, true},
      {".clean_shutdown", Kind::kSymlink, When::kAfterOpen, Mode::kExclusive, Then::kShutdown,
       true},
      {".clean_shutdown", Kind::kHardLink, When::kAfterOpen, Mode::kExclusive, Then::kClose, true},
      {".clean_shutdown", Kind::kSymlink, When::kAfterOpen, Mode::kMultiProcess, Then::kClose,
       true},
      {".lock", Kind::kSymlink, When::kBeforeOpen, Mode::kExclusive, Then::kClose, true},
      {".lock", Kind::kSymlink, When::kBeforeOpen, Mode::kMultiProcess, Then::kClose, true, false},
      {"wal.log", Kind::kSymlink, When::kBeforeOpen, Mode::kExclusive, Then::kClose, false},
      {"wal.log", Kind::kSymlink, When::kBeforeOpen, Mode::kMultiProcess, Then::kClose, false},
      {"wal.log.compacting", Kind::kSymlink, When::kAfterOpen, Mode::kExclusive, Then::kTruncateLog,
       true},
      {".mvcc_metadata", Kind::kSymlink, When::kBeforeOpen, Mode::kMultiProcess, Then::kClose,
       true},
      {tmp_name, Kind::kSymlink, When::kBeforeOpen, Mode::kMultiProcess, Then::kClose, true, false},
  };
  const std::string precious = "outside the database, not to be written\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.kind == Kind::kHardLink ? " (hard link)" : "") +
                 (c.mode == Mode::kMultiProcess ? " multi-process" : ""));
    ScratchDir dir, outside;
    const std::filesystem::path target = outside / "target";
    write_file(target, precious);
    auto plant = [&] {
      const std::filesystem::path at = dir / c.name;
      if (c.kind == Kind::kSymlink) {
        std::filesystem::create_symlink(target, at);
      } else {
        std::filesystem::create_hard_link(target, at);
      }
    };
    if (c.when == When::kBeforeOpen) plant();
    DatabaseHandle* db = c.mode == Mode::kExclusive ? lirndb_open(dir.path().c_str())
                                                    : lirndb_open_concurrent(dir.path().c_str());
    EXPECT_EQ(db != nullptr, c.opens);
    if (db != nullptr) {
      TxnHandle t = lirndb_begin_txn(db);
      EXPECT_EQ(lirndb_put(db, t, bytes("k"), 1, bytes("v"), 1), 0);
      EXPECT_EQ(lirndb_commit(db, t).status, 0);
      if (c.when == When::kAfterOpen) plant();
      if (c.then == Then::kShutdown) {
        EXPECT_EQ(lirndb_shutdown(db), 0);
      }
      if (c.then == Then::kTruncateLog) {
        EXPECT_EQ(lirndb_truncate_wal(db), 0);
      }
      lirndb_close(db);
    }
    EXPECT_EQ(read_file(target), precious);
    if (!c.opens) continue;
    // The name now holds a file of the database's own (or nothing), and
    // the database opens again with its data.
    EXPECT_EQ(std::filesystem::is_symlink(dir / c.name), !c.replaced);
    db = lirndb_open(dir.path().c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(read_all(db), (std::map<std::string, std::string>{{"k", "v"}}));
    lirndb_close(db);
    EXPECT_EQ(read_file(target), precious);
  }
}

// A fresh multi-process open writes the metadata file without opening
// anything already in the directory: a FIFO (which would block the open for
// ever) or a hard link to an outside file at the temporary name older
// versions used stays as it is. alarm() turns a hang into a failure.
TEST(MultiProcessOpen, AFifoOrHardLinkAtTheOldTemporaryNameIsNotOpened) {
  const std::string tmp_name = ".mvcc_metadata.tmp." + std::to_string(::getpid());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "hard link");
    ScratchDir dir, outside;
    const std::filesystem::path target = outside / "target";
    const std::string precious = "outside the database, not to be written\n";
    write_file(target, precious);
    if (fifo) {
      ASSERT_EQ(::mkfifo((dir / tmp_name).c_str(), 0600), 0);
    } else {
      std::filesystem::create_hard_link(target, dir / tmp_name);
    }
    ::alarm(20);
    DatabaseHandle* db = lirndb_open_concurrent(dir.path().c_str());
    ::alarm(0);
    ASSERT_NE(db, nullptr);
    TxnHandle t = lirndb_begin_txn(db);
    EXPECT_EQ(lirndb_put(db, t, bytes("k"), 1, bytes("v"), 1), 0);
    EXPECT_EQ(lirndb_commit(db, t).status, 0);
    lirndb_close(db);
    EXPECT_EQ(read_file(target), precious);
    EXPECT_EQ(std::filesystem::file_size(dir / ".mvcc_metadata"), 65600u);
    EXPECT_EQ(std::filesystem::hard_link_count(dir / ".mvcc_metadata"), 1u);
  }
}

// A writer killed inside the writer slot leaves its pid there; the pid may
// since belong to an unrelated live process, or lie beyond pid_max. Once
// no process holds the directory the slot is stale, whatever it names: the
// next open clears it, exclusive or multi-process, and multi-process writes
// work at once instead of waiting out the 5 s slot timeout and failing.
TEST(MultiProcessOpen, AStaleWriterSlotIsClearedOnceNoOneHoldsTheDirectory) {
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  uint64_t pid_max = 4194304;
  pid_max_file >> pid_max;
  const uint32_t holders[] = {
      static_cast<uint32_t>(::getppid()),  // alive, and not using the database
      1,                                   // alive: init
      static_cast<uint32_t>(pid_max + 1),  // beyond pid_max
      0xFFFFFFFFu,                         // outside the pid range
  };
  auto set_writer_word = [](const std::filesystem::path& meta, uint32_t pid) {
    std::fstream f(meta, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.write(reinterpret_cast<const char*>(&pid), sizeof pid);  // little-endian host
  };
  auto writer_word = [](const std::filesystem::path& meta) {
    uint32_t pid = 0;
    std::ifstream f(meta, std::ios::binary);
    f.seekg(40);
    f.read(reinterpret_cast<char*>(&pid), sizeof pid);
    return pid;
  };
  for (bool exclusive_first : {false, true}) {
    for (uint32_t holder : holders) {
      SCOPED_TRACE(std::to_string(holder) + (exclusive_first ? " after an exclusive open" : ""));
      ScratchDir dir;
      const std::filesystem::path meta = dir.path() / ".mvcc_metadata";
      DatabaseHandle* db = lirndb_open_concurrent(dir.path().c_str());
      ASSERT_NE(db, nullptr);
      lirndb_close(db);
      set_writer_word(meta, holder);
      if (exclusive_first) {
        db = lirndb_open(dir.path().c_str());
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(writer_word(meta), 0u);
        lirndb_close(db);
      }
      db = lirndb_open_concurrent(dir.path().c_str());
      ASSERT_NE(db, nullptr);
      TxnHandle t = lirndb_begin_txn(db);
      EXPECT_EQ(lirndb_put(db, t, bytes("k"), 1, bytes("v"), 1), 0);
      EXPECT_EQ(lirndb_commit(db, t).status, 0);
      lirndb_close(db);
      EXPECT_EQ(writer_word(meta), 0u);
    }
  }
}

// The exclusive open mends only a header it knows: another format version
// stays as it is, and stays refused by the multi-process open.
TEST(MultiProcessOpen, AnotherVersionsHeaderIsLeftAsItIs) {
  ScratchDir dir;
  const std::filesystem::path meta = dir.path() / ".mvcc_metadata";
  DatabaseHandle* db = lirndb_open_concurrent(dir.path().c_str());
  ASSERT_NE(db, nullptr);
  lirndb_close(db);
  {
    std::fstream f(meta, std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t version = 2, writer = 1;
    f.seekp(8);
    f.write(reinterpret_cast<const char*>(&version), sizeof version);
    f.seekp(40);
    f.write(reinterpret_cast<const char*>(&writer), sizeof writer);
  }
  const std::string before = read_file(meta);
  db = lirndb_open(dir.path().c_str());
  ASSERT_NE(db, nullptr);
  lirndb_close(db);
  EXPECT_EQ(read_file(meta), before);
  EXPECT_EQ(lirndb_open_concurrent(dir.path().c_str()), nullptr);
  EXPECT_EQ(read_file(meta), before);
}

}  // namespace
}  // namespace lirndb_test

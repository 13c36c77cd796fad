// Backup and restore through the exports: the round trip and the manifest,
// content verification, refused directories, special files, a backup taken
// under concurrent commits, writes after a restore, and restores racing
// commits.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/ffi_fixture.h"
#include "ffi/restore_race.h"
#include "lirndb-storage/src/backup.h"
#include "lirndb-storage/src/database_backup.h"
#include "lirndb-storage/src/txn_wal.h"

namespace lirndb_test {
namespace {

namespace fs = std::filesystem;
using State = std::map<std::string, std::string>;

// Every regular file below `dir`, by relative path.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so links are ruled out first. The result is sorted below
    // because directory iteration has no fixed order and the callers compare with literal lists.
    if (!e.is_symlink() && e.is_regular_file()) {
      out.push_back(e.path().lexically_relative(dir).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lowercase hex SHA-256 that sha256sum prints for `file`.
std::string sha256sum(const fs::path& file) {
  // An outside tool gives a digest that does not depend on the code under test. The path is put in
  // single quotes for the shell and so must not contain one itself.
  const std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return {};
  char buf[65] = {};
  // Reads just the 64 hex digits; the file name that sha256sum prints after them is left unread.
  EXPECT_EQ(std::fread(buf, 1, 64, p), 64u);
  ::pclose(p);
  return std::string(buf, 64);
}

std::string list(const fs::path& root) {
  size_t len = 0;
  char* text = lirndb_backup_list(root.c_str(), &len);
  if (text != nullptr) {
    EXPECT_EQ(len, std::strlen(text));
  }
  return take_text(text);
}

// Fixture with an open database in dir_ and a second scratch directory for the backups. They are
// kept apart because a backup directory that overlaps the database is refused.
class Backups : public FfiDb {
 protected:
  fs::path db_dir() const { return dir_.path(); }
  fs::path backup(const std::string& name) const { return backups_.path() / name; }

  // Committed keys, and a file of the host's own in a subdirectory.
  void fill() {
    for (int i = 0; i < 20; ++i) put_committed(fmt::format("key/{:02}", i), std::to_string(i));
    fs::create_directories(db_dir() / "extra");
    write_file(db_dir() / "extra" / "notes.txt", "not a database file, copied all the same");
    // A mode unlike the 0644 that a usual umask gives, so the round trip can show that permissions
    // are copied and not just defaulted.
    fs::permissions(db_dir() / "extra" / "notes.txt", fs::perms(0640));
  }

  ScratchDir backups_;
};

// Follows one backup through its whole life: the files copied, the manifest member by member and
// as text, the listing, the verification, and a restore into a second database that is then
// reopened and compared with the first.
TEST_F(Backups, RoundTripAndManifest) {
  fill();
  const fs::path b = backup("nested/parents/b1");  // parents are created
  ASSERT_EQ(lirndb_backup_create(db_, b.c_str()), 0);
  EXPECT_EQ(files_below(b),
            (std::vector<std::string>{"extra/notes.txt", "manifest.json", "wal.log"}))
      << "the lock file is never copied";
  EXPECT_EQ(fs::status(b / "extra" / "notes.txt").permissions(), fs::perms(0640));

  // Member by member, in order, and the exact pretty text.
  const std::string text = read_file(b / "manifest.json");
  // ordered_json keeps the members in the order of the text. The plain json type sorts them by key
  // and would hide a changed order.
  const auto m = nlohmann::ordered_json::parse(text);
  std::vector<std::string> members;
  for (const auto& [k, v] : m.items()) members.push_back(k);
  EXPECT_EQ(members,
            (std::vector<std::string>{"timestamp_us", "created_at", "size_bytes", "file_count",
                                      "database_version", "checksum", "source_path"}));
  ASSERT_TRUE(m["timestamp_us"].is_number_unsigned());
  const uint64_t ts = m["timestamp_us"];
  const std::string created = m["created_at"];
  // The local time of the same instant: date, time, then the offset; the
  // fraction between them has 0, 3, 6 or 9 digits.
  const std::string whole =
      lirndb_storage::rfc3339_local(timespec{static_cast<time_t>(ts / 1000000), 0});
  // whole has no fraction and so is 25 characters long: 19 for date and time, 6 for the offset.
  // Anything shorter would make the subtractions below wrap around.
  ASSERT_GE(created.size(), whole.size());
  EXPECT_EQ(created.substr(0, 19), whole.substr(0, 19));
  EXPECT_EQ(created.substr(created.size() - 6), whole.substr(whole.size() - 6));
  // A fraction adds its dot as well as its digits: ".123456" makes created 7 longer than whole,
  // hence 4, 7 or 10.
  const size_t fraction = created.size() - whole.size();
  EXPECT_TRUE(fraction == 0 || fraction == 4 || fraction == 7 || fraction == 10) << created;
  // The manifest counts neither towards size_bytes nor towards file_count.
  EXPECT_EQ(m["size_bytes"], fs::file_size(b / "wal.log") + fs::file_size(b / "extra/notes.txt"));
  EXPECT_EQ(m["file_count"], 2);
  EXPECT_EQ(m["database_version"], "2.0.4");
  // The combined checksum over sha256sum's digests, in path order.
  const std::string lines = "extra/notes.txt:" + sha256sum(b / "extra/notes.txt") +
                            "\nwal.log:" + sha256sum(b / "wal.log");
  // The checksum is taken over "path:digest" lines joined by newlines, with none at the end, so a
  // renamed file changes it just as altered bytes do.
  EXPECT_EQ(m["checksum"], lirndb_storage::BackupManager("").calculate_string_checksum(lines));
  EXPECT_EQ(m["source_path"], db_dir().string());
  // Pins the layout too: two spaces of indentation and no newline after the closing brace.
  EXPECT_EQ(text, fmt::format("{{\n  \"timestamp_us\": {},\n  \"created_at\": \"{}\",\n"
                              "  \"size_bytes\": {},\n  \"file_count\": 2,\n"
                              "  \"database_version\": \"2.0.4\",\n  \"checksum\": \"{}\",\n"
                              "  \"source_path\": \"{}\"\n}}",
                              ts, created, m["size_bytes"].get<uint64_t>(),
                              m["checksum"].get<std::string>(), db_dir().string()));

  const std::string name = fmt::format("lirndb-backup-{}", ts);
  // The listed name is built from the manifest's timestamp, not from the directory name "b1", and
  // size_bytes is listed as 0 although the manifest holds the real size.
  EXPECT_EQ(list(b.parent_path()),
            fmt::format(R"([{{"name":"{}","timestamp":"{}","size_bytes":0}}])", name, name));
  EXPECT_EQ(lirndb_backup_verify(b.c_str()), 1);

  // Restore into a fresh database: its own extra file stays.
  const State expected = read_all(db_);
  ScratchDir fresh;
  DatabaseHandle* other = lirndb_open(fresh.path().c_str());
  ASSERT_NE(other, nullptr);
  // A file the backup does not know. Restore writes the backup's files and leaves others in place.
  write_file(fresh.path() / "mine.txt", "stays");
  ASSERT_EQ(lirndb_backup_restore(other, b.c_str()), 0);
  lirndb_close(other);
  EXPECT_EQ(read_file(fresh.path() / "extra" / "notes.txt"),
            read_file(db_dir() / "extra" / "notes.txt"));
  EXPECT_EQ(read_file(fresh.path() / "mine.txt"), "stays");
  // Opened anew so that the state compared is what the restored log on disk yields, not what the
  // earlier handle held in memory.
  other = lirndb_open(fresh.path().c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(read_all(other), expected);
  lirndb_close(other);
}

TEST(BackupCreatedAt, LocalTimeInRfc3339) {
  const char* saved = ::getenv("TZ");
  // Copied before the first setenv, which may invalidate the string getenv returned. Afterwards
  // saved only tells whether TZ was set at all.
  const std::string restore_tz = saved ? saved : "";
  // POSIX TZ strings count hours west of UTC, so "<+0530>-5:30" lies ahead of it and prints
  // +05:30. The fraction takes the fewest of 0, 3, 6 or 9 digits that lose nothing: 500000000 ns
  // gives .500, and 1 ns gives .000000001.
  struct Case {
    const char* tz;
    time_t sec;
    long nsec;
    const char* want;
  } cases[] = {
      {"UTC0", 0, 0, "1970-01-01T00:00:00+00:00"},
      {"UTC0", 1700000000, 500000000, "2023-11-14T22:13:20.500+00:00"},
      {"UTC0", 1700000000, 123456000, "2023-11-14T22:13:20.123456+00:00"},
      {"UTC0", 1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
      {"<+0530>-5:30", 1700000000, 0, "2023-11-15T03:43:20+05:30"},
      {"<-03>3", 1700000000, 120000000, "2023-11-14T19:13:20.120-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(lirndb_storage::rfc3339_local(timespec{c.sec, c.nsec}), c.want);
  }
  // The zone belongs to the whole process, so later tests need it back. An unset TZ is unset
  // again, since an empty value does not mean the same.
  if (saved) {
    ::setenv("TZ", restore_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Each case takes its own backup and alters it, so no change carries over to the next. The last
// part builds a backup directory by hand to separate a backup that does not match from one that
// cannot be read.
TEST_F(Backups, VerifyChecksContent) {
  fill();
  struct Case {
    const char* name;
    void (*tamper)(const fs::path& b);
  } cases[] = {
      {"untouched", [](const fs::path&) {}},
      {"one byte flipped",
       [](const fs::path& b) {
         std::string s = read_file(b / "extra/notes.txt");
         // Flips one bit and keeps the size, so the file's digest is the only thing that can give
         // it away.
         s[3] ^= 1;
         write_file(b / "extra/notes.txt", s);
       }},
      {"a file removed", [](const fs::path& b) { fs::remove(b / "extra/notes.txt"); }},
      {"a file added", [](const fs::path& b) { write_file(b / "extra/more.txt", "x"); }},
      {"the manifest's checksum edited",
       [](const fs::path& b) {
         std::string s = read_file(b / "manifest.json");
         // 13 is the length of the text searched for, which puts at on the first digit of the
         // checksum. The swap below then yields a different digit whatever stood there.
         const size_t at = s.find("\"checksum\": \"") + 13;
         s[at] = s[at] == '0' ? '1' : '0';
         write_file(b / "manifest.json", s);
       }},
  };
  // Of the manifest's members verify compares checksum, file_count and
  // size_bytes with the files; the others only have to parse.
  auto edit_member = [](const fs::path& b, const std::string& member, const std::string& value) {
    std::string s = read_file(b / "manifest.json");
    // The 4 stands for two quotes, a colon and a space: for file_count the value starts 14
    // characters after the match.
    const size_t at = s.find("\"" + member + "\": ") + member.size() + 4;
    // The value runs to the next comma or, for the last member, to the newline.
    s.replace(at, s.find_first_of(",\n", at) - at, value);
    write_file(b / "manifest.json", s);
  };
  struct EditCase {
    const char* member;
    const char* value;
    int32_t want;
  } edits[] = {
      {"file_count", "99", 0},          {"size_bytes", "1", 0},
      {"timestamp_us", "7", 1},         {"created_at", "\"x\"", 1},
      {"database_version", "\"9\"", 1}, {"source_path", "\"/elsewhere\"", 1},
  };
  for (const EditCase& e : edits) {
    SCOPED_TRACE(e.member);
    const fs::path b = backup(std::string("edited-") + e.member);
    ASSERT_EQ(lirndb_backup_create(db_, b.c_str()), 0);
    edit_member(b, e.member, e.value);
    EXPECT_EQ(lirndb_backup_verify(b.c_str()), e.want);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path b = backup(c.name);
    ASSERT_EQ(lirndb_backup_create(db_, b.c_str()), 0);
    c.tamper(b);
    const bool intact = std::string(c.name) == "untouched";
    EXPECT_EQ(lirndb_backup_verify(b.c_str()), intact ? 1 : 0);
    // An altered backup is not restored: nothing changes.
    if (!intact) {
      // The log is compared byte for byte around the refused restore, so verification has to come
      // before the first write to the database.
      const std::string log = read_file(wal());
      EXPECT_EQ(lirndb_backup_restore(db_, b.c_str()), -1);
      EXPECT_EQ(read_file(wal()), log);
    }
  }
  // A manifest alone describes an empty backup; no manifest is no backup.
  const fs::path empty = backup("empty");
  fs::create_directories(empty);
  lirndb_storage::BackupMetadata meta;
  meta.checksum = lirndb_storage::BackupManager("").calculate_string_checksum("");
  write_file(empty / "manifest.json", *meta.to_json());
  // The answers of verify differ: 1 when the files match, 0 when the manifest can be read but its
  // backup is not accepted, and -1 when the manifest is missing or incomplete or the path itself
  // is unusable.
  EXPECT_EQ(lirndb_backup_verify(empty.c_str()), 0);
  EXPECT_EQ(lirndb_backup_restore(db_, empty.c_str()), -1);
  fs::remove(empty / "manifest.json");
  EXPECT_EQ(lirndb_backup_verify(empty.c_str()), -1);
  write_file(empty / "manifest.json", "{\"timestamp_us\": 1}");
  EXPECT_EQ(lirndb_backup_verify(empty.c_str()), -1);
  EXPECT_EQ(lirndb_backup_restore(db_, empty.c_str()), -1);
  EXPECT_EQ(lirndb_backup_verify((backups_.path() / "missing").c_str()), -1);
  EXPECT_EQ(lirndb_backup_verify(nullptr), -1);
  // The byte FF occurs nowhere in UTF-8, so this path is rejected as text.
  EXPECT_EQ(lirndb_backup_verify("\xff"), -1);
}

TEST_F(Backups, DirectoriesOverlappingTheDatabaseAreRefused) {
  fill();
  fs::create_directories(db_dir() / "sub");
  const fs::path link = backups_.path() / "link-to-db";
  fs::create_directory_symlink(db_dir(), link);
  const std::vector<std::string> before = files_below(db_dir());
  struct Case {
    const char* name;
    fs::path dir;
  } cases[] = {
      {"the database directory", db_dir()},
      {"a subdirectory of it", db_dir() / "sub"},
      {"a new directory below it", db_dir() / "new" / "deeper"},
      {"its parent", db_dir().parent_path()},
      {"a link to it", link},
      {"a new directory through a link to it", link / "sub2"},
  };
  // The links show that the resolved location counts and not the spelling of the path, even where
  // the last part does not exist yet, as in link / "sub2". The parent is refused because it
  // contains the database.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lirndb_backup_create(db_, c.dir.c_str()), -1);
  }
  EXPECT_EQ(files_below(db_dir()), before);
  // A refusal has to come before any directory is created, or "new" would be left behind.
  EXPECT_FALSE(fs::exists(db_dir() / "new"));
  EXPECT_FALSE(fs::exists(db_dir() / "sub2"));

  // Restoring from the database directory, or through a link to it.
  ASSERT_EQ(lirndb_backup_create(db_, backup("good").c_str()), 0);
  // With a readable manifest in the database directory, the restores below cannot be turned down
  // merely for lack of one.
  fs::copy_file(backup("good") / "manifest.json", db_dir() / "manifest.json");
  EXPECT_EQ(lirndb_backup_restore(db_, db_dir().c_str()), -1);
  EXPECT_EQ(lirndb_backup_restore(db_, link.c_str()), -1);
  EXPECT_EQ(lirndb_backup_create(nullptr, backup("x").c_str()), -1);
  EXPECT_EQ(lirndb_backup_create(db_, nullptr), -1);
  EXPECT_EQ(lirndb_backup_create(db_, "\xff"), -1);
  EXPECT_EQ(lirndb_backup_restore(nullptr, backup("good").c_str()), -1);
  EXPECT_EQ(lirndb_backup_restore(db_, nullptr), -1);
}

TEST_F(Backups, OnlyRegularFilesAreCopied) {
  fill();
  ASSERT_EQ(::mkfifo((db_dir() / "fifo").c_str(), 0600), 0);
  // Following this link would copy without end, and opening the FIFO above for reading would wait
  // for a writer that never comes.
  fs::create_symlink("/dev/zero", db_dir() / "zero");
  fs::create_symlink(db_dir() / "extra" / "notes.txt", db_dir() / "notes-link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (db_dir() / "sock").string();
  // sun_path is a small fixed array. A long scratch path stops the test here instead of
  // overrunning it in the memcpy, which also copies the terminating zero.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const fs::path b = backup("b");
  // Runs on a second thread so that a blocked backup shows up as a timeout.
  auto run = std::async(std::launch::async, [&] { return lirndb_backup_create(db_, b.c_str()); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let a copy blocked on the FIFO end before failing.
    const int fd = ::open((db_dir() / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "the backup blocked on a special file";
  }
  EXPECT_EQ(run.get(), 0);
  ::close(sock);
  EXPECT_EQ(files_below(b),
            (std::vector<std::string>{"extra/notes.txt", "manifest.json", "wal.log"}));
  for (const char* name : {"fifo", "zero", "notes-link", "sock"}) {
    // symlink_status looks at the entry itself, so a copied link would be noticed even if its
    // target did not exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(b / name))) << name;
  }
  EXPECT_EQ(lirndb_backup_verify(b.c_str()), 1);
}

// A destination that cannot be written fails the create and leaves no
// manifest, not even the one of an earlier backup into the same directory.
TEST_F(Backups, AFailedCreateLeavesNoManifest) {
  fill();
  const fs::path b = backup("b");
  ASSERT_EQ(lirndb_backup_create(db_, b.c_str()), 0);
  // The first backup succeeded and left a manifest. Putting a directory in a file's place makes
  // the second one fail after that, so the old manifest must be gone by then.
  fs::remove(b / "extra" / "notes.txt");
  fs::create_directory(b / "extra" / "notes.txt");  // now a directory: the copy fails
  EXPECT_EQ(lirndb_backup_create(db_, b.c_str()), -1);
  EXPECT_FALSE(fs::exists(b / "manifest.json"));
  EXPECT_EQ(list(backups_.path()), "[]");
  // A link planted in the backup is not written through.
  fs::remove(b / "extra" / "notes.txt");
  ScratchDir elsewhere;
  write_file(elsewhere.path() / "victim", "keep");
  fs::create_symlink(elsewhere.path() / "victim", b / "extra" / "notes.txt");
  // A symbolic link at a destination name makes the create fail, unlike a hard link, which the
  // next test expects to be replaced.
  EXPECT_EQ(lirndb_backup_create(db_, b.c_str()), -1);
  EXPECT_EQ(read_file(elsewhere.path() / "victim"), "keep");
  // A backup directory that names a regular file.
  write_file(backup("plain"), "x");
  EXPECT_EQ(lirndb_backup_create(db_, backup("plain").c_str()), -1);
}

// Backup and restore create every file they write afresh: a hard link to a
// file outside, at a name they write, is replaced (the outside file keeps
// its bytes), and a FIFO or a hard link at the name older versions gave the
// manifest's temporary is never opened. alarm() turns a call that blocks
// into a failure instead of a hung run.
TEST_F(Backups, NothingIsWrittenThroughAHardLinkOrOpenedAtATemporaryName) {
  enum class Plant { kHardLink, kFifo };
  enum class Call { kCreate, kRestore };
  struct Case {
    const char* what;
    Call call;
    std::string name;  // below the backup (create) or the database (restore)
    Plant plant;
  };
  const std::string old_tmp = "manifest.json.tmp." + std::to_string(::getpid());
  const Case cases[] = {
      {"the backup's wal.log", Call::kCreate, "wal.log", Plant::kHardLink},
      {"the backup's host file", Call::kCreate, "extra/notes.txt", Plant::kHardLink},
      {"the manifest's old temporary", Call::kCreate, old_tmp, Plant::kHardLink},
      {"the manifest's old temporary", Call::kCreate, old_tmp, Plant::kFifo},
      {"a restored host file", Call::kRestore, "extra/notes.txt", Plant::kHardLink},
  };
  fill();
  const fs::path source = backup("source");
  ASSERT_EQ(lirndb_backup_create(db_, source.c_str()), 0);
  const std::string precious = "outside, not to be written\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.plant == Plant::kFifo ? " (fifo)" : " (hard link)"));
    ScratchDir outside, b;
    const fs::path victim = outside.path() / "victim";
    write_file(victim, precious);
    ScratchDir fresh;
    // A create case uses the fixture's database as its source; a restore case needs a database of
    // its own, which is closed again right after the call.
    DatabaseHandle* target = c.call == Call::kRestore ? lirndb_open(fresh.path().c_str()) : db_;
    ASSERT_NE(target, nullptr);
    const fs::path at = (c.call == Call::kCreate ? b.path() : fresh.path()) / c.name;
    fs::create_directories(at.parent_path());
    if (c.plant == Plant::kFifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else {
      fs::create_hard_link(victim, at);
    }
    ::alarm(20);
    if (c.call == Call::kCreate) {
      EXPECT_EQ(lirndb_backup_create(db_, b.path().c_str()), 0);
    } else {
      EXPECT_EQ(lirndb_backup_restore(target, source.c_str()), 0);
      lirndb_close(target);
    }
    ::alarm(0);
    EXPECT_EQ(read_file(victim), precious);
    // The old temporary name is not one the backup writes, so the planted entry must still be
    // there with its type unchanged. The other names are written, and there the link must have
    // been replaced.
    if (c.name == old_tmp) {
      // Left as planted, and not part of the backup.
      EXPECT_EQ(fs::symlink_status(at).type(),
                c.plant == Plant::kFifo ? fs::file_type::fifo : fs::file_type::regular);
      fs::remove(at);
    } else {
      // Planting the link raised the count to 2. It falls back to 1 only if the name now belongs
      // to a new file; writing in place would have left it at 2.
      EXPECT_EQ(fs::hard_link_count(victim), 1u);
      // The expected bytes come from the side that was copied: the database for a create, the
      // source backup for a restore.
      const fs::path from = (c.call == Call::kCreate ? db_dir() : source) / c.name;
      EXPECT_EQ(read_file(at), read_file(from));
    }
    if (c.call == Call::kCreate) {
      EXPECT_EQ(lirndb_backup_verify(b.path().c_str()), 1);
    }
  }
}

TEST(BackupList, OrderAndSkippedEntries) {
  ScratchDir root;
  // A missing root counts as having no backups and gives an empty array, while a root that is a
  // regular file gives null.
  EXPECT_EQ(list(root.path() / "missing"), "[]");
  write_file(root.path() / "plain-file", "x");
  size_t len = 0;
  EXPECT_EQ(lirndb_backup_list((root.path() / "plain-file").c_str(), &len), nullptr);
  EXPECT_EQ(lirndb_backup_list(nullptr, &len), nullptr);
  EXPECT_EQ(lirndb_backup_list(root.path().c_str(), nullptr), nullptr);

  // Writes a manifest and no other file, which is enough for an entry to be listed.
  auto manifest = [&](const std::string& dir, uint64_t ts) {
    lirndb_storage::BackupMetadata meta;
    meta.timestamp_us = ts;
    fs::create_directories(root.path() / dir);
    write_file(root.path() / dir / "manifest.json", *meta.to_json());
  };
  manifest("older", 100);
  manifest("newer", 200);
  fs::create_directories(root.path() / "no-manifest");
  manifest("no-checksum", 300);
  std::string s = read_file(root.path() / "no-checksum" / "manifest.json");
  // The replacement has the same 10 characters including quotes, so the text stays valid JSON and
  // only the required member is missing. Its timestamp of 300 would put it first if it were
  // accepted.
  s.replace(s.find("\"checksum\""), 10, "\"checksam\"");
  write_file(root.path() / "no-checksum" / "manifest.json", s);
  // Neither a FIFO nor an endless device is read as a manifest.
  fs::create_directories(root.path() / "fifo-manifest");
  ASSERT_EQ(::mkfifo((root.path() / "fifo-manifest" / "manifest.json").c_str(), 0600), 0);
  fs::create_directories(root.path() / "zero-manifest");
  fs::create_symlink("/dev/zero", root.path() / "zero-manifest" / "manifest.json");
  // Newest first: 200 comes before 100. Entries that cannot be read are skipped and do not fail
  // the listing.
  EXPECT_EQ(list(root.path()),
            R"([{"name":"lirndb-backup-200","timestamp":"lirndb-backup-200","size_bytes":0},)"
            R"({"name":"lirndb-backup-100","timestamp":"lirndb-backup-100","size_bytes":0}])");
}

// Four threads commit while the backup is taken: its log ends at a whole
// record, and every commit acknowledged before the backup began is in it.
TEST_F(Backups, BackupUnderConcurrentCommits) {
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  // Sized on construction because atomics cannot be moved. acked[w] is the number of commits
  // writer w has had confirmed, so a value of n covers its keys 0 to n - 1.
  std::vector<std::atomic<int>> acked(kThreads);
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string k = fmt::format("t{}/{:06}", w, i);
        // Values of 100 to 499 bytes vary the record length, so a copy cut at an arbitrary point
        // would hardly end on a record boundary by chance.
        const std::string v(100 + i % 400, 'v');
        TxnHandle t = lirndb_begin_txn(db_);
        ASSERT_EQ(lirndb_put(db_, t, bytes(k), k.size(), bytes(v), v.size()), 0);
        ASSERT_EQ(lirndb_commit(db_, t).status, 0);
        acked[w] = i + 1;
      }
    });
  }
  // Waits for 20 commits from each writer, so that every thread is at work and has something to
  // lose when the backup starts.
  auto all_started = [&] {
    for (auto& a : acked) {
      if (a.load() < 20) return false;
    }
    return true;
  };
  while (!all_started()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<int> before(kThreads);
  // Read before the create is called: these commits must be in the backup, while later ones may or
  // may not be.
  for (int w = 0; w < kThreads; ++w) before[w] = acked[w];
  const fs::path b = backup("b");
  const int32_t created = lirndb_backup_create(db_, b.c_str());
  stop = true;
  for (auto& t : writers) t.join();
  // Checked only after the joins. A failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the process.
  ASSERT_EQ(created, 0);

  auto reader = lirndb_storage::WalReader::open_file(b / "wal.log");
  ASSERT_TRUE(reader.ok());
  lirndb_storage::TxnWalEntry e;
  // Decodes until the first failure, which both the end of the log and a torn record cause; the
  // offset compared below tells them apart.
  while (lirndb_storage::TxnWalEntry::decode(**reader, &e).ok()) {
  }
  EXPECT_EQ((*reader)->offset(), (*reader)->size()) << "the copied log ends in a torn record";

  ScratchDir fresh;
  DatabaseHandle* other = lirndb_open(fresh.path().c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(lirndb_backup_restore(other, b.c_str()), 0);
  lirndb_close(other);
  other = lirndb_open(fresh.path().c_str());
  ASSERT_NE(other, nullptr);
  const State restored = read_all(other);
  lirndb_close(other);
  for (int w = 0; w < kThreads; ++w) {
    for (int i = 0; i < before[w]; ++i) {
      ASSERT_TRUE(restored.count(fmt::format("t{}/{:06}", w, i))) << w << "/" << i;
    }
  }
}

// The handle keeps serving after a restore, and what it commits then
// follows the restored log.
TEST_F(Backups, WritesAfterARestoreSurviveTheNextOpen) {
  put_committed("kept", "from the backup");
  const fs::path b = backup("b");
  ASSERT_EQ(lirndb_backup_create(db_, b.c_str()), 0);
  put_committed("dropped", "written after the backup");
  ASSERT_EQ(lirndb_backup_restore(db_, b.c_str()), 0);
  put_committed("new", "written after the restore");
  // Without the reopen the comparison could be met from memory; here "new" has to be read back
  // from the log that the restore put in place.
  reopen();
  EXPECT_EQ(read_all(db_),
            (State{{"kept", "from the backup"}, {"new", "written after the restore"}}));
}

// A database opened with lirndb_open_concurrent can be backed up, but a restore through such a
// handle answers -1 even when the backup verifies.
TEST(BackupMultiProcess, CreateWorksAndRestoreIsRefused) {
  ScratchDir dir, out;
  DatabaseHandle* db = lirndb_open_concurrent(dir.path().c_str());
  ASSERT_NE(db, nullptr);
  TxnHandle t = lirndb_begin_txn(db);
  ASSERT_EQ(lirndb_put(db, t, bytes("k"), 1, bytes("v"), 1), 0);
  ASSERT_EQ(lirndb_commit(db, t).status, 0);
  const fs::path b = out.path() / "b";
  ASSERT_EQ(lirndb_backup_create(db, b.c_str()), 0);
  EXPECT_EQ(files_below(b), (std::vector<std::string>{"manifest.json", "wal.log"}))
      << "the shared header is never copied";
  EXPECT_EQ(lirndb_backup_verify(b.c_str()), 1);
  EXPECT_EQ(lirndb_backup_restore(db, b.c_str()), -1);
  lirndb_close(db);
}

// Restores run round after round while four threads commit on the same
// handle (see restore_race.h): every commit that returned after a restore
// returned is there at the next open, and no failed commit left anything.
class RestoresUnderCommits : public ::testing::TestWithParam<RestoreRaceMode> {};

TEST_P(RestoresUnderCommits, EveryCommitReturnedAfterARestoreSurvivesTheNextOpen) {
  ScratchDir dir, backups;
  DatabaseHandle* db = open_for_restore_race(dir.path(), GetParam());
  ASSERT_NE(db, nullptr);
  // Guards required and failed, which the hooks fill while the race is running. They are read
  // without it only after run_restore_race has returned and the database is closed.
  std::mutex mu;
  std::vector<std::string> required, failed;
  RestoreRaceHooks hooks;
  hooks.required = [&](int w, uint32_t i) {
    std::lock_guard<std::mutex> g(mu);
    required.push_back(restore_race_key(w, i));
  };
  hooks.failed = [&](int w, uint32_t i) {
    std::lock_guard<std::mutex> g(mu);
    failed.push_back(restore_race_key(w, i));
  };
  constexpr int kRounds = 25;
  EXPECT_EQ(run_restore_race(db, backups.path(), 4, kRounds, hooks), kRounds);
  lirndb_close(db);

  // Whatever mode the race used, the check opens the directory with the plain lirndb_open and so
  // sees only what reached the files.
  db = lirndb_open(dir.path().c_str());
  ASSERT_NE(db, nullptr);
  const State found = read_all(db);
  lirndb_close(db);
  size_t missing = 0;
  for (const std::string& k : required) {
    if (!found.count(k))
      ADD_FAILURE() << "commit returned after a restore is gone: " << ++missing << ": " << k;
  }
  EXPECT_EQ(missing, 0u) << "of " << required.size() << " required commits";
  // The opposite direction: a commit reported as failed must not turn up after the reopen.
  for (const std::string& k : failed) EXPECT_FALSE(found.count(k)) << "failed commit " << k;
}

// Runs the test once for each entry of restore_race_modes(). GoogleTest accepts only ASCII
// letters, digits and underscores in these names, and they must be unique, which binds the mode's
// name field.
INSTANTIATE_TEST_SUITE_P(SyncModes, RestoresUnderCommits, ::testing::ValuesIn(restore_race_modes()),
                         [](const ::testing::TestParamInfo<RestoreRaceMode>& p) {
                           return p.param.name;
                         });

}  // namespace
}  // namespace lirndb_test

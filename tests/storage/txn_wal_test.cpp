/*
 * Checks the write-ahead log from the bytes of one record up to files shared by several writers.
 * Most tests build a log image with rec(), then replay it in memory or plant it in a scratch
 * directory and open it with TxnWal. Expected sizes follow from one rule: a record takes 33 bytes
 * plus its key and value. ScriptedLog works out what any prefix of a log must replay, and
 * FaultyFile sits between TxnWal and the real file to make chosen calls fail.
 */
#include "lirndb-storage/src/txn_wal.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using lirndb_core::LirnDBError;
using lirndb_core::Status;
using lirndb_core::WalRecordType;
using lirndb_test::read_file;
using lirndb_test::ScratchDir;
using lirndb_test::write_file;

// Plain numbers, independent of WalRecordType: if the enum were renumbered, logs built from these
// would no longer replay as expected and the tests would notice.
constexpr uint8_t kData = 1, kDelete = 2, kBegin = 16, kCommit = 17, kAbort = 18;

// The fixed default timestamp makes the bytes reproducible; DecodeFailures relies on 1234 when it
// recomputes a checksum. A marker such as rec(kCommit, 1) is 33 bytes long, and rec(kData, 1, "k",
// "v") is 35.
std::string rec(uint8_t type, uint64_t txn, std::string_view key = {}, std::string_view value = {},
                uint64_t ts = 1234) {
  std::string out;
  EXPECT_TRUE(encode_wal_record(&out, type, txn, ts, key, value).ok());
  return out;
}

// Works on bytes in memory without a TxnWal, so the cutting of a bad tail at open plays no part in
// the result.
WalReplay replay(std::string_view log) {
  WalReader r(log);
  return replay_records(r);
}

WalWrite put(std::string k, std::string v) {
  return WalWrite{std::move(k), std::move(v)};
}
// A missing value means a delete. put(k, "") holds a value that is present but empty, and the two
// compare unequal.
WalWrite del(std::string k) {
  return WalWrite{std::move(k), std::nullopt};
}

// Transaction ids carry the process id in the upper 32 bits and a counter in the lower ones: pid
// 1000 with counter 1 gives 4294967296001. The widening to 64 bits comes before the shift, which
// would otherwise push the pid out of a 32-bit value.
uint64_t own(uint64_t counter) {
  return (uint64_t{static_cast<uint32_t>(getpid())} << 32) + counter;
}

// Sees only what was written to the file. Records still in the log's own buffer do not count,
// which is how the tests tell buffered from flushed.
uint64_t size_of(const std::filesystem::path& p) {
  return std::filesystem::file_size(p);
}

TEST(TxnWalEntry, LayoutAndChecksum) {
  // Every byte of the two ids differs and the key and value have different lengths, so swapped
  // fields or a reversed byte order would show up below.
  TxnWalEntry e{"key", "value!", 0x0102030405060708, 0x1112131415161718, kData};
  auto bytes = e.to_bytes();
  ASSERT_TRUE(bytes.ok());
  const std::string& b = *bytes;
  ASSERT_EQ(b.size(), 3u + 6u + 33u);
  uint32_t length, k, v, crc;
  uint64_t txn, ts;
  // The fields follow each other without padding: length at 0, type at 4, transaction at 5,
  // timestamp at 13, key length at 21, value length at 25 and the body from 29. Most of them are
  // unaligned, hence memcpy.
  std::memcpy(&length, b.data(), 4);
  std::memcpy(&txn, b.data() + 5, 8);
  std::memcpy(&ts, b.data() + 13, 8);
  std::memcpy(&k, b.data() + 21, 4);
  std::memcpy(&v, b.data() + 25, 4);
  std::memcpy(&crc, b.data() + b.size() - 4, 4);
  // The length does not count its own four bytes: 38 here, for a record of 42.
  EXPECT_EQ(length, 3u + 6u + 29u);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(txn, e.txn_id);
  EXPECT_EQ(ts, e.timestamp);
  EXPECT_EQ(k, 3u);
  EXPECT_EQ(v, 6u);
  EXPECT_EQ(b.substr(29, 9), "keyvalue!");
  // The checksum covers everything from the type to the end of the value, 34 of the 42 bytes. The
  // length field and the checksum itself are left out.
  const uint32_t want = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data() + 4), static_cast<uInt>(b.size() - 8)));
  EXPECT_EQ(crc, want);
  EXPECT_EQ(e.checksum(), want);

  WalReader r(b);
  auto d = TxnWalEntry::from_reader(r);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->key, e.key);
  EXPECT_EQ(d->value, e.value);
  EXPECT_EQ(d->txn_id, e.txn_id);
  EXPECT_EQ(d->timestamp, e.timestamp);
  EXPECT_EQ(d->record_type, e.record_type);

  // A marker has neither key nor value and is the shortest record there is: 33 bytes with a length
  // of 29. Any smaller length is therefore invalid. The last check also shows that the low byte of
  // the length comes first.
  auto m = TxnWalEntry::marker(WalRecordType::TxnCommit, 9).to_bytes();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 33u);
  EXPECT_EQ(static_cast<uint8_t>((*m)[0]), 29);
}

TEST(TxnWalEntry, DecodeFailures) {
  const std::string good = rec(kData, 5, "ab", "cd");
  // Overwrites as many bytes as it is given, so the record keeps its 37 bytes and only the chosen
  // field changes.
  auto with = [&](size_t off, std::string_view bytes) {
    std::string s = good;
    s.replace(off, bytes.size(), bytes);
    return s;
  };
  auto le32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string bad_crc = good;
  // Offset 30 is the second key byte, since the key "ab" starts at 29.
  bad_crc[30] ^= 1;
  uint32_t stored;
  std::memcpy(&stored, good.data() + good.size() - 4, 4);
  // Has the content of the damaged record, so its checksum is the one the decoder computes. The
  // error text calls that one "expected" and the one stored in the record "got".
  TxnWalEntry flipped{std::string{'a', 'b' ^ 1}, "cd", 5, 1234, kData};
  struct Case {
    const char* name;
    std::string bytes;
    LirnDBError::Kind kind;
    std::string text;  // empty: any text
  };
  // Io means that the bytes ran out, Corruption that they are there but contradict each other.
  // Changing the type byte also breaks the checksum, yet the type is what gets reported, so it
  // must be checked first. A length far past the end counts as running out of bytes.
  const Case cases[] = {
      {"empty", "", LirnDBError::Kind::Io, ""},
      {"length cut short", good.substr(0, 3), LirnDBError::Kind::Io, ""},
      {"length 28", with(0, le32(28)), LirnDBError::Kind::Corruption,
       "Corruption detected: WAL entry too short"},
      {"invalid type", with(4, "\x04"), LirnDBError::Kind::Corruption,
       "Corruption detected: Invalid record type: 4"},
      {"type 0", with(4, std::string(1, '\0')), LirnDBError::Kind::Corruption,
       "Corruption detected: Invalid record type: 0"},
      {"checksum", bad_crc, LirnDBError::Kind::Corruption,
       "Corruption detected: WAL checksum mismatch for txn_id 5: expected " +
           std::to_string(flipped.checksum()) + ", got " + std::to_string(stored)},
      {"key length disagrees", with(21, le32(3)), LirnDBError::Kind::Corruption, ""},
      {"huge lengths that sum up", with(21, le32(0x80000000u)), LirnDBError::Kind::Corruption, ""},
      {"length past the end", with(0, le32(0xFFFFFFF0u)), LirnDBError::Kind::Io, ""},
      {"record cut short", good.substr(0, good.size() - 1), LirnDBError::Kind::Io, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalReader r(c.bytes);
    auto d = TxnWalEntry::from_reader(r);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), c.kind) << d.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(d.error().to_string(), c.text);
    }
  }
}

TEST(TxnWalEntry, UnencodableRecordsAreRefused) {
  // Never dereferenced: the size check comes first.
  static const char kByte = 'x';
  // The smallest key that no longer fits: 4294967267 bytes plus the 29 of the header make
  // 4294967296, one more than the 32-bit length field can hold, where it would wrap to 0.
  const std::string_view huge(&kByte, size_t{UINT32_MAX} - 28);
  // A refused record must leave the destination as it was, because earlier records may already
  // stand in it.
  std::string dst = "keep";
  Status s = encode_wal_record(&dst, kData, 1, 1, huge, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), LirnDBError::Kind::InvalidArgument);
  EXPECT_EQ(dst, "keep");
  // Here the sum itself would wrap: 1 + SIZE_MAX + 29 comes out as 29 in size_t and would look
  // like a tiny record. The sizes have to be checked before they are added up.
  EXPECT_FALSE(encode_wal_record(&dst, kData, 1, 1, "k", std::string_view(&kByte, SIZE_MAX)).ok());

  // A type the reader rejects would hide every record after it.
  for (uint8_t type : {0, 4, 255}) {
    Status bad = encode_wal_record(&dst, type, 1, 1, "k", "v");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(),
              "Invalid argument: Invalid record type: " + std::to_string(type));
  }
  EXPECT_EQ(dst, "keep");

  // The buffer passes the refusal on and keeps its bytes and its record count in step, with
  // neither moved.
  TxnWalBuffer buf(1);
  EXPECT_FALSE(buf.append(huge, {}).ok());
  EXPECT_FALSE(buf.append_delete(huge).ok());
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.record_count(), 0u);
}

TEST(TxnWalBuffer, HoldsDataAndDeleteRecords) {
  TxnWalBuffer buf(77);
  EXPECT_GE(buf.bytes().capacity(), TxnWalBuffer::kInitialCapacity);
  ASSERT_TRUE(buf.append("a", "1").ok());
  ASSERT_TRUE(buf.append_delete("b").ok());
  ASSERT_TRUE(buf.append("c", "").ok());
  EXPECT_EQ(buf.record_count(), 3u);
  // The buffer holds only data and delete records, all under its own transaction id. Begin and
  // commit markers are appended to the log separately, so nothing may remain after these three.
  WalReader r(buf.bytes());
  const std::pair<uint8_t, std::string> want[] = {{kData, "a"}, {kDelete, "b"}, {kData, "c"}};
  for (const auto& [type, key] : want) {
    auto e = TxnWalEntry::from_reader(r);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->record_type, type);
    EXPECT_EQ(e->key, key);
    EXPECT_EQ(e->txn_id, 77u);
  }
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Replay, EdgeCases) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<WalWrite> writes;
    uint64_t committed;
  };
  // Turns the length of a commit marker from 29 into 28, below the minimum. Without a valid length
  // the reader cannot find the next record, so it has to stop even though a good one follows.
  const std::string len28 = [] {
    std::string r = rec(kCommit, 2);
    r[0] = 28;
    return r;
  }();
  std::string bad_crc_mid = rec(kBegin, 1) + rec(kData, 1, "x", "1") + rec(kCommit, 1) +
                            rec(kBegin, 2) + rec(kData, 2, "y", "2") + rec(kCommit, 2);
  // The first four records take 33 + 35 + 33 + 33 = 134 bytes, and the key of the fifth starts 29
  // bytes into it, at offset 163. The commit of transaction 2 is intact but lies behind the
  // damage, so "y" must not appear.
  bad_crc_mid[33 + 35 + 33 + 33 + 29] ^= 0x40;  // the key byte of txn 2's data record
  std::string unwritten_types = rec(kBegin, 1);
  // These records carry a key, a value and the id of the transaction that commits. If replay took
  // one of them for data, "junk" would turn up among the writes.
  for (uint8_t t : {3, 19, 20, 21, 32, 33, 48, 64, 80, 81, 96, 97}) {
    unwritten_types += rec(t, 1, "junk", "junk");
  }
  unwritten_types += rec(kData, 1, "k", "v") + rec(kCommit, 1);
  // A commit counts once its transaction is known through a begin or a data record; an abort
  // forgets the transaction, so a later commit of it counts for nothing. A second begin drops what
  // was pending. Writes come out in the order of the commit records. The cut in the last case
  // falls at 88 bytes: 68 for transaction 1 and 20 of the next record.
  const Case cases[] = {
      {"empty log", "", {}, 0},
      {"begin and commit without data", rec(kBegin, 1) + rec(kCommit, 1), {}, 1},
      {"commit with no begin and no data", rec(kCommit, 1), {}, 0},
      {"data without begin commits", rec(kData, 1, "k", "v") + rec(kCommit, 1), {put("k", "v")}, 1},
      {"double begin discards earlier writes",
       rec(kBegin, 1) + rec(kData, 1, "a", "1") + rec(kBegin, 1) + rec(kData, 1, "b", "2") +
           rec(kCommit, 1),
       {put("b", "2")},
       1},
      {"abort drops",
       rec(kBegin, 1) + rec(kData, 1, "a", "1") + rec(kAbort, 1) + rec(kCommit, 1),
       {},
       0},
      {"no commit record", rec(kBegin, 1) + rec(kData, 1, "a", "1"), {}, 0},
      {"delete and empty value stay apart",
       rec(kBegin, 1) + rec(kData, 1, "a", "") + rec(kDelete, 1, "b") + rec(kCommit, 1),
       {put("a", ""), del("b")},
       1},
      {"commit order, not begin order",
       rec(kBegin, 1) + rec(kBegin, 2) + rec(kData, 1, "a", "1") + rec(kData, 2, "b", "2") +
           rec(kCommit, 2) + rec(kCommit, 1),
       {put("b", "2"), put("a", "1")},
       2},
      {"length 28 ends the scan before a valid record",
       rec(kBegin, 1) + rec(kData, 1, "a", "1") + len28 + rec(kCommit, 1),
       {},
       0},
      {"bad checksum mid-log keeps the commits before it", bad_crc_mid, {put("x", "1")}, 1},
      {"accepted but unwritten types are skipped", unwritten_types, {put("k", "v")}, 1},
      {"checkpoint marks are skipped",
       rec(32, 0) + rec(kData, 1, "k", "v") + rec(32, 0) + rec(kCommit, 1),
       {put("k", "v")},
       1},
      {"cut short after a commit",
       (rec(kData, 1, "a", "1") + rec(kCommit, 1) + rec(kData, 2, "b", "2"))
           .substr(0, 33 + 2 + 33 + 20),
       {put("a", "1")},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalReplay r = replay(c.log);
    EXPECT_EQ(r.writes, c.writes);
    EXPECT_EQ(r.committed, c.committed);
  }
}

// A log of interleaved transactions, and for every committed one the offset
// at which its commit record ends and its writes. The oracle for prefix and
// damage tests: a prefix of P bytes must replay exactly the transactions
// whose commit record ends at or before P.
struct ScriptedLog {
  std::string bytes;
  // Ascending, with one offset for each record, aborted and unfinished transactions included. The
  // first entry is 0.
  std::vector<uint64_t> record_starts;
  struct Commit {
    // The offset just past the commit record, so a prefix of exactly this many bytes already
    // contains the whole transaction.
    uint64_t end;
    std::vector<WalWrite> writes;
  };
  // In the order of the commit records, which is 2, 1, 5, 4 and not the order of the begins.
  std::vector<Commit> commits;

  // Joins the writes of the included transactions in commit order, keeping repeated writes to one
  // key: transaction 1 contributes "alpha" twice.
  std::vector<WalWrite> expected(uint64_t prefix) const {
    std::vector<WalWrite> out;
    for (const Commit& c : commits) {
      if (c.end <= prefix) out.insert(out.end(), c.writes.begin(), c.writes.end());
    }
    return out;
  }
  // Needed beside expected() because transaction 5 commits without writing anything: only the
  // count shows whether its commit was seen.
  uint64_t expected_count(uint64_t prefix) const {
    uint64_t n = 0;
    for (const Commit& c : commits) n += c.end <= prefix;
    return n;
  }
};

ScriptedLog make_scripted_log() {
  ScriptedLog log;
  // The writes of each transaction so far. Those of the aborted transaction 3 and of the
  // unfinished 6 stay here and never reach `commits`.
  std::map<uint64_t, std::vector<WalWrite>> open;
  auto add = [&](uint8_t type, uint64_t txn, std::string k = "", std::string v = "") {
    // The start is noted before the record is added and the end of a commit after it, so each
    // offset falls exactly on a record boundary. The timestamp is taken from the number of records
    // and differs for each.
    log.record_starts.push_back(log.bytes.size());
    log.bytes += rec(type, txn, k, v, 1000 + log.record_starts.size());
    if (type == kData) open[txn].push_back(put(k, v));
    if (type == kDelete) open[txn].push_back(del(k));
    if (type == kCommit) log.commits.push_back({log.bytes.size(), open[txn]});
  };
  // Four transactions are open at once, so their records interleave. The log also holds a long
  // value, an empty key, an empty value, a delete, an abort, a commit without data and, at the
  // end, a transaction that never commits.
  for (uint64_t t = 1; t <= 4; ++t) add(kBegin, t);
  add(kData, 1, "alpha", "one");
  add(kData, 2, "beta", std::string(300, 'b'));
  add(kDelete, 1, "gamma");
  add(kData, 3, "", "empty key");
  add(kCommit, 2);
  add(kData, 4, "delta", "four");
  add(kAbort, 3);
  add(kData, 1, "alpha", "");
  add(kCommit, 1);
  add(kBegin, 5);
  add(kCommit, 5);
  add(kData, 4, std::string(40, 'k'), "x");
  add(kCommit, 4);
  add(kBegin, 6);
  add(kData, 6, "never", "committed");
  return log;
}

TEST(Replay, EveryPrefixYieldsTheTransactionsCommittedInsideIt) {
  const ScriptedLog log = make_scripted_log();
  // Guards the oracle: with no commits recorded, the comparisons below would only ever expect an
  // empty result.
  ASSERT_EQ(log.commits.size(), 4u);
  // Runs from the empty prefix to the whole log. The first commit record, that of transaction 2,
  // ends at byte 623: a prefix of 622 bytes replays nothing, one of 623 replays the single write
  // to "beta".
  for (size_t p = 0; p <= log.bytes.size(); ++p) {
    WalReplay r = replay(std::string_view(log.bytes).substr(0, p));
    ASSERT_EQ(r.writes, log.expected(p)) << "prefix " << p;
    ASSERT_EQ(r.committed, log.expected_count(p)) << "prefix " << p;
  }
}

TEST(Replay, FileReadersOfAnyBufferSizeAgree) {
  // Records that straddle the read buffer take the piecewise path.
  const ScriptedLog log = make_scripted_log();
  ScratchDir dir;
  write_file(dir / "wal.log", log.bytes);
  // The record for "beta" is 337 bytes long and larger than the first three sizes, while 8192
  // exceeds the whole log of 1022 bytes.
  for (size_t buffer : {64, 100, 333, 8192}) {
    auto reader = WalReader::open_file(dir / "wal.log", buffer);
    ASSERT_TRUE(reader.ok());
    WalReplay r = replay_records(**reader);
    EXPECT_EQ(r.writes, log.expected(log.bytes.size())) << buffer;
    // The reader must also stop at the very end of the file. Equal writes alone would not show
    // that, since the last records belong to a transaction without a commit.
    EXPECT_EQ((*reader)->offset(), log.bytes.size());
  }
}

TEST(Replay, AFlippedByteYieldsTheCommittedPrefixBeforeIt) {
  const ScriptedLog log = make_scripted_log();
  // upper_bound finds the first record that starts after byte i, and the one before it holds the
  // byte. With starts 0, 33 and 66, byte 40 leads to 66 and one step back to 33. As the first
  // start is 0, there is always a record to step back to.
  for (size_t i = 0; i < log.bytes.size(); ++i) {
    // The record holding byte i is the first one that can no longer be read.
    const uint64_t start =
        *(std::upper_bound(log.record_starts.begin(), log.record_starts.end(), i) - 1);
    // The lowest bit, the highest bit and all bits of the byte. In a length field these make small
    // and very large changes, so the next record is sought a little off or far past the end.
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      std::string damaged = log.bytes;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      WalReplay r = replay(damaged);
      // Later commits are intact but unreachable, so the result is the same as for a log that ends
      // where the damaged record starts.
      ASSERT_EQ(r.writes, log.expected(start)) << "byte " << i << " mask " << int(mask);
      ASSERT_EQ(r.committed, log.expected_count(start));
    }
  }
}

TEST(WalTail, Classification) {
  const std::string r = rec(kData, 1, "key", "value");
  std::string bad_crc = r;
  bad_crc.back() ^= 1;
  std::string bad_header = r.substr(0, 29);
  bad_header[21] = 9;  // K no longer agrees with the length
  struct Case {
    const char* name;
    std::string tail;
    WalTail want;
  };
  // Torn is what one interrupted append can leave: the start of a record that is consistent as far
  // as it goes, with too few bytes behind it. In the last case the length still reads 37, so the
  // record would take 41 bytes, and 120 are there: it was not cut short, its content is wrong.
  // Zeros give a length of 0, below the minimum.
  const Case cases[] = {
      {"nothing", "", WalTail::kNone},
      {"two bytes of a length", r.substr(0, 2), WalTail::kTorn},
      {"header cut short", r.substr(0, 10), WalTail::kTorn},
      {"body cut short", r.substr(0, r.size() - 1), WalTail::kTorn},
      {"whole record with a bad checksum", bad_crc, WalTail::kDamaged},
      {"bad checksum then more records", bad_crc + r + r, WalTail::kDamaged},
      {"zeros", std::string(4096, '\0'), WalTail::kDamaged},
      {"header that disagrees with itself", bad_header, WalTail::kDamaged},
      {"cut record then garbage", r.substr(0, 20) + std::string(100, 'g'), WalTail::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The classifier gets at most the 29 header bytes and the size of the tail, not the body. It
    // therefore computes no checksum: a tail begins where decoding failed, so a record that is
    // there in full must be a damaged one.
    EXPECT_EQ(classify_wal_tail(std::string_view(c.tail).substr(0, 29), c.tail.size()), c.want);
  }
}

// ------------------------------------------------------------------ TxnWal

TEST(TxnWal, FreshLog) {
  ScratchDir dir;
  auto path = dir.path() / "wal.log";
  auto wal = TxnWal::open(path);
  ASSERT_TRUE(wal.ok()) << wal.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ((*wal)->next_txn_id(), own(1));
  EXPECT_EQ((*wal)->entry_count(), 0u);
  auto r = (*wal)->replay_for_recovery();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->writes.empty());
  EXPECT_EQ(r->committed, 0u);
  // next_txn_id() above only looked at the counter. Each fetch takes an id, so the first one still
  // returns 1.
  EXPECT_EQ((*wal)->fetch_next_txn_id(), own(1));
  EXPECT_EQ((*wal)->fetch_next_txn_id(), own(2));
}

TEST(TxnWal, RecoversTheCounterFromItsOwnIdsOnly) {
  // The XOR changes bits of the process id, so the upper half surely differs from that of own().
  const uint64_t foreign = uint64_t{static_cast<uint32_t>(getpid()) ^ 0x5a5a5a5au} << 32;
  struct Case {
    const char* name;
    std::string log;
    uint64_t next;
    uint64_t entries;
  };
  // The counter continues after the highest own id, not the last one: 7, 41 and 3 lead to 42.
  // Entries are counted whoever wrote them. In the last case three stray bytes stand where a
  // length should start, so the record with id 50 behind them is neither counted nor considered
  // for the counter.
  const Case cases[] = {
      {"own ids", rec(kBegin, own(7)) + rec(kBegin, own(41)) + rec(kCommit, own(3)), own(42), 3},
      {"a foreign pid's ids are ignored", rec(kBegin, foreign + 900) + rec(kBegin, own(2)), own(3),
       2},
      {"only foreign ids", rec(kBegin, foreign + 900), own(1), 1},
      {"counting stops at the first bad record",
       rec(kBegin, own(5)) + std::string(3, '\x01') + rec(kBegin, own(50)), own(6), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "wal.log", c.log);
    auto wal = TxnWal::open(dir / "wal.log");
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ((*wal)->next_txn_id(), c.next);
    EXPECT_EQ((*wal)->entry_count(), c.entries);
  }
}

TEST(TxnWal, AppendsAreBufferedUntilFlushOrSync) {
  ScratchDir dir;
  auto path = dir / "wal.log";
  auto wal = *TxnWal::open(path);
  // An append returns the sequence number of its first record, starting at 0. The buffer's two
  // records take 1 and 2, and the empty buffer returns the next free number, 3, without using it
  // up.
  EXPECT_EQ(*wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, 1)), 0u);
  TxnWalBuffer buf(1);
  ASSERT_TRUE(buf.append("k", "v").ok());
  ASSERT_TRUE(buf.append_delete("d").ok());
  EXPECT_EQ(*wal->append_buffer(buf), 1u);
  EXPECT_EQ(*wal->append_buffer(TxnWalBuffer(1)), 3u);
  EXPECT_EQ(*wal->append_no_flush(TxnWalEntry::marker(WalRecordType::TxnCommit, 1)), 3u);
  EXPECT_EQ(wal->entry_count(), 4u);
  // 33 for the begin, 35 and 34 for the two buffered records and 33 for the commit, 135 in all.
  const uint64_t total = 33 + buf.bytes().size() + 33;
  EXPECT_EQ(wal->bytes_since_sync(), total);
  EXPECT_EQ(size_of(path), 0u);
  ASSERT_TRUE(wal->flush().ok());
  EXPECT_EQ(size_of(path), total);
  // A flush hands the bytes to the file but does not make them durable, so the count of unsynced
  // bytes drops only with the sync below.
  EXPECT_EQ(wal->bytes_since_sync(), total);
  ASSERT_TRUE(wal->sync().ok());
  EXPECT_EQ(wal->bytes_since_sync(), 0u);

  // A record as large as the writer's buffer goes straight to the file,
  // after what was buffered before it.
  ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, 2)).ok());
  TxnWalEntry big{"big", std::string(TxnWal::kWriterBufferSize, 'z'), 2, 5, kData};
  ASSERT_TRUE(wal->append(big).ok());
  // The begin marker's 33 bytes are in the file too, although nobody flushed them. Had the big
  // record overtaken them, the order in the log would be wrong.
  EXPECT_EQ(size_of(path), total + 33 + big.value.size() + 3 + 33);
  ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnCommit, 2)).ok());
  ASSERT_TRUE(wal->sync().ok());
  auto r = wal->replay_for_recovery();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->committed, 2u);
  ASSERT_EQ(r->writes.size(), 3u);
  EXPECT_EQ(r->writes[0], put("k", "v"));
  EXPECT_EQ(r->writes[1], del("d"));
  EXPECT_EQ(r->writes[2].value, big.value);

  // Closes the log before it is opened again. The new object counts the entries from the file:
  // four from the first transaction and three from the second.
  wal.reset();
  auto again = *TxnWal::open(path);
  EXPECT_EQ(again->entry_count(), 7u);
}

TEST(TxnWal, TruncateRestartsSequenceNumbersAndKeepsIds) {
  ScratchDir dir;
  auto path = dir / "wal.log";
  auto wal = *TxnWal::open(path);
  const uint64_t id = wal->fetch_next_txn_id();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, id)).ok());
  ASSERT_TRUE(wal->flush().ok());
  ASSERT_TRUE(
      wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, id)).ok());  // still buffered
  // Has to drop the buffered record as well as empty the file. Otherwise that record would follow
  // with the next sync, and the size at the end would be 66 instead of 33.
  ASSERT_TRUE(wal->truncate().ok());
  EXPECT_EQ(size_of(path), 0u);
  EXPECT_EQ(wal->entry_count(), 0u);
  EXPECT_EQ(wal->bytes_since_sync(), 0u);
  // Sequence numbers restart at 0 but ids go on, since a restarted counter would hand out the same
  // id twice.
  EXPECT_EQ(wal->next_txn_id(), id + 1);
  EXPECT_EQ(*wal->append(TxnWalEntry::marker(WalRecordType::Checkpoint, 0)), 0u);
  ASSERT_TRUE(wal->sync().ok());
  EXPECT_EQ(size_of(path), 33u);
}

TEST(TxnWal, TornTailIsCutAndNewCommitsSurviveReopen) {
  ScratchDir dir;
  auto path = dir / "wal.log";
  const std::string good = rec(kBegin, 1) + rec(kData, 1, "a", "1") + rec(kCommit, 1);
  // The whole record would take 134 bytes. The first 50 hold a complete header and part of the
  // value, as after a write that was interrupted.
  const std::string torn = rec(kData, 2, "b", std::string(100, '2')).substr(0, 50);
  write_file(path, good + torn);
  {
    ::testing::internal::CaptureStderr();
    // Opened in a scope of its own, so that this log is closed before the file is opened again
    // below.
    auto wal = *TxnWal::open(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a crash's torn record is no news";
    // Back to the 101 bytes of the three good records. New records appended behind the torn one
    // would be lost, because a reader stops at the first record it cannot decode.
    EXPECT_EQ(size_of(path), good.size());
    EXPECT_TRUE(wal->saved_tail_path().empty());
    EXPECT_EQ(wal->entry_count(), 3u);
    TxnWalBuffer buf(3);
    ASSERT_TRUE(buf.append("c", "3").ok());
    ASSERT_TRUE(wal->append_buffer(buf).ok());
    ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnCommit, 3)).ok());
    ASSERT_TRUE(wal->sync().ok());
  }
  auto wal = *TxnWal::open(path);
  auto r = wal->replay_for_recovery();
  ASSERT_TRUE(r.ok());
  // Both the old commit and the one appended after the cut are found, so the new records start
  // exactly at a record boundary.
  EXPECT_EQ(r->writes, (std::vector<WalWrite>{put("a", "1"), put("c", "3")}));
  EXPECT_EQ(r->committed, 2u);
  // Only the one torn record went; nothing was saved aside.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Readable commits behind a damaged record are set aside, not replayed, and
// the host is told so in one notice.
TEST(TxnWal, DamagedTailIsSavedBeforeItIsCut) {
  ScratchDir dir;
  auto path = dir / "wal.log";
  const std::string good = rec(kBegin, 1) + rec(kData, 1, "a", "1") + rec(kCommit, 1);
  std::string damaged = rec(kBegin, 2) + rec(kData, 2, "b", "2") + rec(kCommit, 2);
  // Changes the id in the begin record and leaves its length alone. The record is there in full
  // but fails its checksum, which makes the tail damaged rather than torn.
  damaged[5] ^= 0x10;
  write_file(path, good + damaged);
  ::testing::internal::CaptureStderr();
  auto wal = *TxnWal::open(path);
  const std::string notice = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(size_of(path), good.size());
  ASSERT_FALSE(wal->saved_tail_path().empty());
  EXPECT_EQ(wal->saved_tail_path().parent_path(), dir.path());
  // The saved file holds the tail from the damaged record on, byte for byte, including the
  // readable data and commit records of transaction 2.
  EXPECT_EQ(read_file(wal->saved_tail_path()), damaged);
  EXPECT_EQ(notice, fmt::format("[LIRNDB] Damaged record at offset {} of {}: {} bytes from there "
                                "on set aside in {} and not replayed\n",
                                good.size(), path.string(), damaged.size(),
                                wal->saved_tail_path().string()));
  auto r = wal->replay_for_recovery();
  // Only transaction 1 counts. The commit of transaction 2 is now in the saved file and no longer
  // in the log.
  EXPECT_EQ(r->committed, 1u);
}

// A file that fails on demand. Thread-safe like the real one.
struct Faults {
  std::atomic<int> fail_appends{0};      // next N appends fail ...
  std::atomic<size_t> partial_bytes{0};  // ... after writing this many bytes
  std::atomic<int> fail_truncates{0};
  std::atomic<int> fail_syncs{0};
  // Counts every call, including those that are made to fail.
  std::atomic<int> syncs{0};
  // Makes each sync slow, so that other threads can arrive while one is running.
  std::atomic<int> sync_delay_ms{0};
};

class FaultyFile : public WalFile {
 public:
  FaultyFile(std::unique_ptr<WalFile> inner, Faults* f) : inner_(std::move(inner)), f_(f) {}
  // The partial bytes really go to the inner file before the error is returned, as when a disk
  // fills up in the middle of a write. The log under test must deal with them itself. Without
  // partial bytes the file stays untouched.
  Status append(const char* data, size_t n) override {
    if (f_->fail_appends.load() > 0) {
      --f_->fail_appends;
      // Limited to n, as a test may ask for more bytes than the append has.
      size_t part = std::min(n, f_->partial_bytes.load());
      if (part > 0) {
        EXPECT_TRUE(inner_->append(data, part).ok());
      }
      return LirnDBError::FromErrno(ENOSPC);
    }
    return inner_->append(data, n);
  }
  Status sync() override {
    ++f_->syncs;
    if (int ms = f_->sync_delay_ms.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // A failing sync never reaches the inner file, but it has already been counted and delayed
    // like a real one.
    if (f_->fail_syncs.load() > 0) {
      --f_->fail_syncs;
      return LirnDBError::FromErrno(EIO);
    }
    return inner_->sync();
  }
  Status truncate(uint64_t size) override {
    if (f_->fail_truncates.load() > 0) {
      --f_->fail_truncates;
      return LirnDBError::FromErrno(EIO);
    }
    return inner_->truncate(size);
  }
  // Duplicating and inspecting the file pass straight through; no failures can be set for them.
  lirndb_core::Result<lirndb_core::Fd> duplicate() const override { return inner_->duplicate(); }
  lirndb_core::Result<Stat> stat() const override { return inner_->stat(); }

 private:
  std::unique_ptr<WalFile> inner_;
  // Not owned. The tests declare their Faults before the log, so it is destroyed after the log and
  // is still there for whatever the log does while closing.
  Faults* f_;
};

// Opens the real file first and wraps it; an error from opening is passed on as it is. The opener
// keeps the pointer to the faults, so a test can still change them after the log is open.
WalFileOpener faulty(Faults* f) {
  return [f](const std::filesystem::path& p) -> lirndb_core::Result<std::unique_ptr<WalFile>> {
    LIRNDB_ASSIGN_OR_RETURN(auto inner, open_posix_wal_file(p));
    return std::unique_ptr<WalFile>(new FaultyFile(std::move(inner), f));
  };
}

TEST(TxnWal, AFailedWriteIsRolledBackAndRetried) {
  ScratchDir dir;
  auto path = dir / "wal.log";
  Faults f;
  auto wal = *TxnWal::open(path, faulty(&f));
  ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, 1)).ok());
  ASSERT_TRUE(wal->flush().ok());
  // The data record is 534 bytes long and the commit 33, so 567 bytes wait in the buffer when the
  // write fails.
  TxnWalBuffer buf(1);
  ASSERT_TRUE(buf.append("k", std::string(500, 'v')).ok());
  ASSERT_TRUE(wal->append_buffer(buf).ok());
  ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnCommit, 1)).ok());

  f.fail_appends = 1;
  f.partial_bytes = 100;  // half a record lands in the file
  Status s = wal->sync();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), LirnDBError::FromErrno(ENOSPC).to_string());
  EXPECT_EQ(size_of(path), 33u);  // rolled back to the last good end
  // Cutting the partial bytes off worked, so the log knows where its file ends and may go on.
  EXPECT_FALSE(wal->stopped());

  // A large record that cannot get in (its flush fails first) leaves the
  // counters as they were.
  TxnWalEntry big{"big", std::string(TxnWal::kWriterBufferSize, 'z'), 9, 5, kData};
  f.fail_appends = 1;
  EXPECT_FALSE(wal->append(big).ok());
  // Begin, data and commit. A record counted without being written would shift the sequence
  // numbers of all that follow.
  EXPECT_EQ(wal->entry_count(), 3u);
  EXPECT_EQ(size_of(path), 33u);

  // The buffered records were kept and reach the file with the next sync.
  ASSERT_TRUE(wal->sync().ok());
  // Now 600 bytes: the 33 from before and the 567 that had been kept.
  const uint64_t synced = size_of(path);

  // A large record written straight to the file is rolled back as well.
  f.fail_appends = 1;
  f.partial_bytes = 1000;
  EXPECT_FALSE(wal->append(big).ok());
  EXPECT_EQ(size_of(path), synced);
  EXPECT_EQ(wal->entry_count(), 3u);

  auto r = wal->replay_for_recovery();
  EXPECT_EQ(r->committed, 1u);
  EXPECT_EQ(r->writes, (std::vector<WalWrite>{put("k", std::string(500, 'v'))}));
}

TEST(TxnWal, StopsWhenARollbackOrAnFsyncFails) {
  for (bool fsync_fails : {false, true}) {
    SCOPED_TRACE(fsync_fails ? "fsync fails" : "rollback fails");
    ScratchDir dir;
    auto path = dir / "wal.log";
    Faults f;
    auto wal = *TxnWal::open(path, faulty(&f));
    ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, 1)).ok());
    ASSERT_TRUE(wal->flush().ok());
    ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnCommit, 1)).ok());
    // After a failed fsync the kernel may have dropped the unwritten pages, so a later success
    // would prove nothing. After a failed rollback a partial record stays in the file and would
    // hide whatever is appended behind it. In both cases the log has to refuse further work.
    if (fsync_fails) {
      f.fail_syncs = 1;
    } else {
      f.fail_appends = 1;
      // Ten bytes of the commit marker reach the file and the truncate meant to remove them fails.
      f.partial_bytes = 10;
      f.fail_truncates = 1;
    }
    EXPECT_FALSE(wal->sync().ok());
    EXPECT_TRUE(wal->stopped());
    // Everything fails from now on, a retried fsync included.
    EXPECT_FALSE(wal->sync().ok());
    EXPECT_FALSE(wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, 2)).ok());
    EXPECT_FALSE(wal->flush().ok());
    EXPECT_FALSE(wal->truncate().ok());
    wal.reset();
    // Reopening cuts whatever partial record the failure left.
    auto again = *TxnWal::open(path);
    EXPECT_FALSE(again->stopped());
    // The file only ever received markers of 33 bytes, so any remainder would be part of a record.
    // The test leaves open how many whole markers survive, because the two failures differ in
    // that.
    EXPECT_EQ(size_of(path) % 33, 0u);
  }
}

TEST(TxnWal, SharedFileIsNeverCutBack) {
  ScratchDir dir;
  auto path = dir / "wal.log";
  const std::string good = rec(kBegin, 1) + rec(kCommit, 1);
  // Looks exactly like a torn record, but in a shared file it may be the start of an append that
  // another process is still making.
  const std::string in_flight = rec(kData, 2, "b", "2").substr(0, 20);
  write_file(path, good + in_flight);
  Faults f;
  TxnWalOptions options;
  options.opener = faulty(&f);
  options.shared = true;
  auto wal = *TxnWal::open(path, options);
  EXPECT_EQ(size_of(path), good.size() + in_flight.size());  // maybe another writer's
  EXPECT_EQ(wal->entry_count(), 2u);
  ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, 3)).ok());
  f.fail_appends = 1;
  f.partial_bytes = 5;
  EXPECT_FALSE(wal->flush().ok());
  // Cutting its own five bytes off could destroy what another writer has appended in the meantime.
  // The log leaves them where they are and stops instead.
  EXPECT_TRUE(wal->stopped());
  EXPECT_EQ(size_of(path), good.size() + in_flight.size() + 5);
  EXPECT_FALSE(wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, 4)).ok());
}

// With a gate the shared file is ours while inside it: open cuts a torn
// tail, a failed write is cut back, and writes that only make room keep
// buffering while the gate is taken elsewhere. Every write is inside it.
TEST(TxnWal, GatedSharedFileIsWrittenOnlyInsideTheGate) {
  ScratchDir dir;
  auto path = dir / "wal.log";
  const std::string good = rec(kBegin, 1) + rec(kCommit, 1);
  write_file(path, good + rec(kData, 2, "b", "2").substr(0, 20));
  Faults f;
  std::atomic<bool> busy{false};
  std::atomic<int> inside{0}, entered{0};
  TxnWalOptions options;
  options.opener = faulty(&f);
  options.shared = true;
  // A gate that admits unless `busy`, counting who is inside.
  struct CountingGate : SharedLogGate {
    std::atomic<bool>& busy;
    std::atomic<int>& inside;
    std::atomic<int>& entered;
    std::shared_ptr<std::atomic<uint64_t>> ids = std::make_shared<std::atomic<uint64_t>>(1);
    CountingGate(std::atomic<bool>& b, std::atomic<int>& i, std::atomic<int>& e)
        : busy(b), inside(i), entered(e) {}
    // Ignores how long the caller would wait and refuses at once while busy, so the test does not
    // depend on time. A refused entry changes neither counter.
    Status enter(std::chrono::microseconds, uint64_t) override {
      if (busy) return LirnDBError::Lock("Writer lock held by process 1");
      ++inside;
      ++entered;
      return {};
    }
    void leave(uint64_t) override { --inside; }
    void watch(uint64_t, TurnHooks) override {}
    void repair_with(uint64_t, Repair) override {}
    // Reports false without running the function it was given.
    lirndb_core::Result<bool> run_alone(uint64_t, absl::FunctionRef<Status()>) override {
      return false;
    }
    uint64_t signal() const override { return 0; }
    bool writer_gone(uint32_t) const override { return false; }
    const std::shared_ptr<std::atomic<uint64_t>>& txn_ids() const override { return ids; }
  };
  options.seat.gate = std::make_shared<CountingGate>(busy, inside, entered);
  auto wal = *TxnWal::open(path, options);
  EXPECT_EQ(size_of(path), good.size()) << "a dead writer's torn record is cut";
  // Opening goes through the gate once, to look at the tail and cut it, and leaves it again.
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(inside.load(), 0);

  ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnBegin, 3)).ok());
  busy = true;
  lirndb_core::Status refused = wal->flush();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), LirnDBError::Kind::Lock);
  // A refused gate is no write failure: nothing reached the file, the begin marker stays buffered,
  // and the log remains usable.
  EXPECT_FALSE(wal->stopped());
  // Room-making writes do not wait: past the buffer size, still buffered.
  const std::string big(64 * 1024, 'v');
  for (int i = 0; i < 8; ++i) {
    TxnWalEntry e;
    e.record_type = kData;
    e.txn_id = 3;
    e.key = {'k', static_cast<char>('0' + i)};
    e.value = big;
    ASSERT_TRUE(wal->append(e).ok());
  }
  EXPECT_EQ(size_of(path), good.size());
  busy = false;
  ASSERT_TRUE(wal->sync().ok());
  EXPECT_EQ(inside.load(), 0);
  const uint64_t end = size_of(path);
  // 66 bytes of old records, 33 for the begin and 8 times 65571 for the data make 524667. The
  // begin refused earlier is among them, so nothing was lost or written twice.
  EXPECT_EQ(end, good.size() + 33 + 8 * (33 + 2 + big.size()));
  auto replay = *wal->replay_for_recovery();
  // This is transaction 1 from the planted log; transaction 3 has its data in the file but no
  // commit yet.
  EXPECT_EQ(replay.committed, 1u);

  // A short write inside the gate is cut back; the log goes on.
  ASSERT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnCommit, 3)).ok());
  f.fail_appends = 1;
  f.partial_bytes = 5;
  EXPECT_FALSE(wal->flush().ok());
  EXPECT_EQ(size_of(path), end);
  EXPECT_FALSE(wal->stopped());
  // The commit marker survived the failed flush in the buffer, so a retry is enough to complete
  // transaction 3.
  ASSERT_TRUE(wal->flush().ok());
  EXPECT_EQ(wal->replay_for_recovery()->committed, 2u);
  // Back at 0, so failed writes left the gate as well. One that did not would keep every other
  // writer out.
  EXPECT_EQ(inside.load(), 0);
}

TEST(TxnWal, ConcurrentSyncsShareFsyncs) {
  ScratchDir dir;
  Faults f;
  auto wal = *TxnWal::open(dir / "wal.log", faulty(&f));
  // Opening may already have synced, and only the syncs of the threads are to be counted.
  f.syncs = 0;
  f.sync_delay_ms = 5;
  constexpr int kThreads = 8, kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each round uses an id of its own, so the records of different threads can interleave in
        // the log without mixing their transactions.
        const uint64_t id = wal->fetch_next_txn_id();
        TxnWalBuffer buf(id);
        EXPECT_TRUE(buf.append(std::string(1, static_cast<char>('a' + t)), std::to_string(i)).ok());
        EXPECT_TRUE(wal->append_buffer(buf).ok());
        EXPECT_TRUE(wal->append(TxnWalEntry::marker(WalRecordType::TxnCommit, id)).ok());
        EXPECT_TRUE(wal->sync().ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // One fsync for each call would make 80. Fewer means that some calls were served by an fsync
  // another thread ran, with the delay giving them time to gather.
  EXPECT_LT(f.syncs.load(), kThreads * kRounds);
  auto r = wal->replay_for_recovery();
  // Sharing must not lose anything: all 80 transactions are complete in the log.
  EXPECT_EQ(r->committed, uint64_t{kThreads * kRounds});
}

TEST(CachedClock, FollowsTheWallClock) {
  auto wall_us = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  uint64_t prev = cached_timestamp_us();
  for (int i = 0; i < 2000; ++i) {
    // The cached time is read between two readings of the real clock, so the allowed range holds
    // even if the thread is paused in between.
    const uint64_t before = wall_us();
    const uint64_t t = cached_timestamp_us();
    const uint64_t after = wall_us();
    // Within a millisecond of the wall clock (the cache's refresh period),
    // and never going back within the thread.
    EXPECT_LE(t, after + 1000);
    EXPECT_GE(t + 1000, before);
    EXPECT_GE(t, prev);
    prev = t;
    // Twenty pauses of at least 300 microseconds stretch the loop over 6 milliseconds or more, so
    // it spans several refresh periods instead of reading one cached value throughout.
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

}  // namespace
}  // namespace lirndb_storage

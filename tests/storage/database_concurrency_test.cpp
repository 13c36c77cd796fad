// Many threads reading through Database while others commit. Sized to
// finish in seconds under ThreadSanitizer.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/mvcc_in_memory.h"
#include "storage/support/durable_storage_peer.h"
#include "storage/support/scratch_dir.h"

namespace lirndb_storage {
namespace {

using lirndb_test::ScratchDir;

constexpr int kReaders = 6;
constexpr int kWriters = 2;
constexpr int kKeysPerGroup = 8;
constexpr int kRounds = 150;

std::string key_of(int group, int i) {
  return fmt::format("g{}/k{}", group, i);
}
std::string prefix_of(int group) {
  return fmt::format("g{}/", group);
}

// The first failure any thread saw, for the report.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    if (count_++ == 0) first_ = std::move(what);
  }
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::string first() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::string first_;
};

// Writer w owns group w and sets all of its keys to the round number in
// one commit. Readers, in read-only and read-write transactions of their own
// and in two long transactions shared by all of them, must find every group
// whole: all keys of a group at one round, by get and by scan, the same round
// on every pass of one transaction, never older than what the thread's
// previous transaction saw. The long transactions began before any writer
// ran and keep seeing round 0.
class ReadHeavy : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ReadHeavy, SnapshotsNeverSeeAPartialCommit) {
  ScratchDir dir;
  DatabaseConfig config;
  config.index_policy = GetParam();
  config.group_commit = 0;
  config.sync_mode = 0;
  auto opened = Database::open_with_config(dir.path(), config);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  std::shared_ptr<Database> db = std::move(opened).value();
  auto begin = [&](uint8_t mode) {
    const uint64_t id = *raw(*db).storage().begin_with_mode(mode);
    return TxnHandle{id, id};
  };
  {
    const TxnHandle t = begin(kModeReadWrite);
    for (int g = 0; g < kWriters; ++g) {
      for (int i = 0; i < kKeysPerGroup; ++i) ASSERT_TRUE(db->put(t, key_of(g, i), "0").ok());
    }
    ASSERT_TRUE(db->commit(t).ok());
  }
  const TxnHandle long_ro = begin(kModeReadOnly);
  const TxnHandle long_rw = begin(kModeReadWrite);
  const uint64_t bytes_before = db->counters().bytes_read.load();

  Failures failures;
  std::atomic<int> writers_done{0};
  std::atomic<uint64_t> bytes_returned{0};

  // The round every key of `group` shows in `txn`, or -1 after a failure.
  auto read_group = [&](TxnHandle txn, int group, bool by_scan, uint64_t& bytes) -> long {
    std::vector<std::string> values;
    if (by_scan) {
      auto pairs = db->scan(txn, prefix_of(group));
      if (!pairs.ok()) {
        failures.add("scan failed: " + pairs.error().to_string());
        return -1;
      }
      for (auto& [k, v] : *pairs) {
        bytes += k.size() + v.size();
        values.push_back(v);
      }
    } else {
      for (int i = 0; i < kKeysPerGroup; ++i) {
        auto v = db->get(txn, key_of(group, i));
        if (!v.ok() || !v->has_value()) {
          failures.add(fmt::format("get of {} found nothing", key_of(group, i)));
          return -1;
        }
        bytes += (*v)->size();
        values.push_back(**v);
      }
    }
    if (values.size() != kKeysPerGroup) {
      failures.add(fmt::format("group {} has {} keys", group, values.size()));
      return -1;
    }
    for (const std::string& v : values) {
      if (v != values[0]) {
        failures.add(fmt::format("group {} torn: {} beside {}", group, v, values[0]));
        return -1;
      }
    }
    return std::stol(values[0]);
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 1; round <= kRounds; ++round) {
        const TxnHandle t = begin(kModeReadWrite);
        bool ok = true;
        for (int i = 0; i < kKeysPerGroup && ok; ++i) {
          ok = db->put(t, key_of(w, i), std::to_string(round)).ok();
        }
        auto c = db->commit(t);
        if (!ok || !c.ok()) failures.add(fmt::format("writer {} round {} failed", w, round));
      }
      writers_done.fetch_add(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      uint64_t bytes = 0;
      long last_seen[kWriters] = {};
      const uint8_t mode = r % 2 == 0 ? kModeReadOnly : kModeReadWrite;
      bool last_pass = false;
      while (!last_pass && failures.count() == 0) {
        // One more transaction after the writers finished.
        last_pass = writers_done.load() == kWriters;
        const TxnHandle t = begin(mode);
        for (int g = 0; g < kWriters; ++g) {
          const long first = read_group(t, g, false, bytes);
          const long again = read_group(t, g, true, bytes);
          if (first < 0 || again < 0) break;
          if (first != again)
            failures.add(fmt::format("group {} moved: {} then {}", g, first, again));
          if (first < last_seen[g]) {
            failures.add(fmt::format("group {} went back: {} after {}", g, first, last_seen[g]));
          }
          last_seen[g] = first;
          for (TxnHandle shared : {long_ro, long_rw}) {
            const long old = read_group(shared, g, (r + g) % 2 == 0, bytes);
            if (old != 0 && old != -1) failures.add(fmt::format("long reader saw {}", old));
          }
        }
        if (!db->commit(t).ok()) failures.add("a reader's commit failed");
      }
      bytes_returned.fetch_add(bytes);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.count(), 0) << failures.first();
  {
    // With every commit finished, a new snapshot sees each group's last round.
    uint64_t bytes = 0;
    const TxnHandle t = begin(kModeReadOnly);
    for (int g = 0; g < kWriters; ++g) {
      EXPECT_EQ(read_group(t, g, false, bytes), kRounds) << g;
      EXPECT_EQ(read_group(t, g, true, bytes), kRounds) << g;
    }
    EXPECT_TRUE(db->commit(t).ok());
    bytes_returned.fetch_add(bytes);
  }

  // Every key the readers got in the shared read-write transaction is in its
  // read set; the read-only one tracks nothing.
  EXPECT_EQ(raw(*db).mvcc()->transaction(long_rw.txn_id)->read_set.size(),
            size_t{kWriters * kKeysPerGroup});
  EXPECT_EQ(raw(*db).mvcc()->transaction(long_ro.txn_id)->read_set.size(), 0u);
  EXPECT_TRUE(db->commit(long_ro).ok());
  EXPECT_TRUE(db->commit(long_rw).ok());  // it wrote nothing
  EXPECT_EQ(db->counters().bytes_read.load() - bytes_before, bytes_returned.load());
}

// Policy 1: the ordered plain memtable; 3: the arena.
INSTANTIATE_TEST_SUITE_P(Memtables, ReadHeavy, ::testing::Values(1, 3),
                         [](const auto& info) { return info.param == 1 ? "plain" : "arena"; });

}  // namespace
}  // namespace lirndb_storage

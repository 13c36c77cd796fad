// Many threads running transactions through the manager and a memtable.
// Sized to finish in seconds under ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lirndb-storage/src/mvcc_in_memory.h"
#include "storage/support/txn_harness.h"

namespace lirndb_storage {
namespace {

using testing::TxnHarness;

// The worker count for three of the tests. The bank test adds one extra thread, and the read race
// test sets its own counts.
constexpr int kThreads = 4;

MemTableKind make_kind(bool arena) {
  return arena ? MemTableKind(ArenaMvccMemTable::with_ordered_index(false))
               : MemTableKind(MvccMemTable::with_index_mode(true, true));
}

// Each thread gets its own copy of body, but by-reference captures still point at the caller's
// locals. Joining every thread before returning keeps those locals alive and lets the caller read
// the results without locks.
template <class F>
void run_threads(int n, F&& body) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back(body, i);
  for (auto& t : ts) t.join();
}

class Concurrency : public ::testing::TestWithParam<bool> {};

// Transfers move money between accounts while an extra thread sums them all inside one
// transaction. Every snapshot must add up to 6 * 100 = 600; seeing only the debit of a transfer of
// 15 would give 585.
TEST_P(Concurrency, BankTransfersKeepTheTotal) {
  MvccManager mgr;
  MemTableKind mem = make_kind(GetParam());
  TxnHarness h(mgr, mem);
  constexpr int kAccounts = 6, kStart = 100;
  std::atomic<uint64_t> ids{1};
  auto acct = [](int i) { return fmt::format("acct{}", i); };
  {
    // Every account is committed before the threads start, so the transfers can dereference the
    // result of get.
    const uint64_t id = h.begin(ids++);
    for (int i = 0; i < kAccounts; ++i) ASSERT_TRUE(h.put(id, acct(i), std::to_string(kStart)));
    ASSERT_TRUE(h.commit(id));
  }
  std::atomic<bool> bad_sum{false};
  std::atomic<int> done{0};
  run_threads(kThreads + 1, [&](int t) {
    std::mt19937 rng(t);
    if (t == kThreads) {  // auditor and garbage collector
      while (done.load() < kThreads) {
        const uint64_t id = h.begin(ids++);
        long sum = 0;
        // A missing account counts as 0, which makes the sum wrong and sets the flag instead of
        // throwing.
        for (int i = 0; i < kAccounts; ++i) sum += std::stol(h.get(id, acct(i)).value_or("0"));
        if (sum != kAccounts * kStart) bad_sum = true;
        h.commit(id);
        mem.gc(mgr.min_active_ts());
      }
      return;
    }
    for (int n = 0; n < 250; ++n) {
      // The offset from a is 1 to 5, so b never equals a: a = 4 with offset 4 gives 8 % 6 = 2.
      // With equal accounts the second put would overwrite the first and raise the total by
      // amount.
      const int a = rng() % kAccounts, b = (a + 1 + rng() % (kAccounts - 1)) % kAccounts;
      const long amount = rng() % 20;
      const uint64_t id = h.begin(ids++);
      const long va = std::stol(*h.get(id, acct(a)));
      const long vb = std::stol(*h.get(id, acct(b)));
      // If either put fails, both must be dropped, or half a transfer could commit. Failed
      // transfers are not retried, as the total does not depend on how many succeed.
      if (!h.put(id, acct(a), std::to_string(va - amount)) ||
          !h.put(id, acct(b), std::to_string(vb + amount))) {
        h.abort(id);
        continue;
      }
      h.commit(id);
    }
    done.fetch_add(1);
  });
  EXPECT_FALSE(bad_sum.load());
  const uint64_t id = h.begin(ids++, kModeReadOnly);
  long sum = 0;
  for (int i = 0; i < kAccounts; ++i) sum += std::stol(*h.get(id, acct(i)));
  EXPECT_EQ(sum, kAccounts * kStart);
  h.commit(id);
  // Every begin above is paired with a commit or an abort, so a count above zero means a
  // transaction was left registered.
  EXPECT_EQ(mgr.active_count(), 0u);
}

// Detects lost updates: if two transactions both read 7, write 8 and commit, the counter rises by
// one while commits rises by two.
TEST_P(Concurrency, CounterEndsAtTheNumberOfCommits) {
  MvccManager mgr;
  MemTableKind mem = make_kind(GetParam());
  TxnHarness h(mgr, mem);
  std::atomic<uint64_t> ids{1};
  std::atomic<long> commits{0};
  run_threads(kThreads, [&](int) {
    for (int n = 0; n < 300; ++n) {
      const uint64_t id = h.begin(ids++);
      const long v = std::stol(h.get(id, "counter").value_or("0"));
      if (!h.put(id, "counter", std::to_string(v + 1))) {
        h.abort(id);
        continue;
      }
      if (h.commit(id)) commits.fetch_add(1);
    }
  });
  const uint64_t id = h.begin(ids++);
  EXPECT_EQ(std::stol(h.get(id, "counter").value_or("0")), commits.load());
  // Without this, a run in which everything aborted would pass with 0 == 0.
  EXPECT_GT(commits.load(), 0);
}

// Readers search the chains without a lock while writers add keys (the
// tables grow), commit new versions over old ones (the arrays of older
// versions grow) and a collector prunes them: every value read is intact,
// belongs to its key, and stays the same for the whole snapshot; a
// transaction's own pending write reads back.
TEST_P(Concurrency, ReadsRaceGrowthCommitsAndCollection) {
  MvccManager mgr;
  MemTableKind mem = make_kind(GetParam());
  TxnHarness h(mgr, mem);
  // Thread indexes 0 and 1 write, 2 and 3 read, and 4 collects.
  constexpr int kHot = 8, kFreshPerTxn = 4, kWriters = 2, kReaders = 2, kRounds = 500;
  std::atomic<uint64_t> ids{1};
  auto hot = [](int i) { return fmt::format("hot{}", i); };
  // Values name their key and writer, padded past the inline key sizes.
  auto value_of = [](std::string_view key, uint64_t id) {
    // The id is padded to 40 characters, so with the equals sign a value is 41 longer than its
    // key: 45 for "hot3".
    return fmt::format("{}={:<40}", key, id);
  };
  auto intact = [](std::string_view key, const std::optional<std::string>& v) {
    return v && v->size() == key.size() + 41 && v->starts_with(std::string(key) + "=");
  };
  {
    const uint64_t id = h.begin(ids++);
    for (int i = 0; i < kHot; ++i) ASSERT_TRUE(h.put(id, hot(i), value_of(hot(i), id)));
    ASSERT_TRUE(h.commit(id));
  }
  std::atomic<int> writers_done{0};
  std::atomic<int> fresh_keys{0};
  std::atomic<bool> bad{false};
  run_threads(kWriters + kReaders + 1, [&](int t) {
    std::mt19937 rng(200 + t);
    if (t < kWriters) {
      for (int n = 0; n < kRounds; ++n) {
        const uint64_t id = h.begin(ids++, kModeWriteOnly);
        const std::string k = hot(rng() % kHot);
        bool ok = h.put(id, k, value_of(k, id));
        for (int j = 0; j < kFreshPerTxn && ok; ++j) {
          // The name holds thread, round and index, so writers collide only on hot keys.
          const std::string fresh = fmt::format("fresh/{}/{}/{}", t, n, j);
          ok = h.put(id, fresh, value_of(fresh, id));
        }
        if (!ok) {
          h.abort(id);
          continue;
        }
        // Counts committed transactions, not keys. Readers use it as a rough upper bound for the
        // round number, and adding 1 there avoids a modulo by zero.
        if (h.commit(id)) fresh_keys.fetch_add(1);
      }
      writers_done.fetch_add(1);
    } else if (t < kWriters + kReaders) {
      while (writers_done.load() < kWriters) {
        const uint64_t id = h.begin(ids++);
        std::map<std::string, std::optional<std::string>> seen;
        for (int i = 0; i < 16; ++i) {
          const std::string k =
              rng() % 2 ? hot(rng() % kHot)
                        : fmt::format("fresh/{}/{}/{}", rng() % kWriters,
                                      rng() % (fresh_keys.load() + 1), rng() % kFreshPerTxn);
          std::optional<std::string> v = h.get(id, k);
          // A fresh key may be absent because its round is not yet visible or was aborted. A hot
          // key was seeded before the threads began, so it must be found.
          if (v && !intact(k, v)) bad = true;
          if (k.starts_with("hot") && !v) bad = true;
          // emplace keeps the first result for a key, absence included, so a key that appears,
          // vanishes or changes within one transaction is caught.
          if (auto [it, first] = seen.emplace(k, v); !first && it->second != v) bad = true;
        }
        const std::string own = fmt::format("own/{}", t);
        // The value holds the current id, so a leftover from an earlier round would not match. The
        // abort below keeps this key from being committed.
        if (!h.put(id, own, value_of(own, id)) || h.get(id, own) != value_of(own, id)) {
          bad = true;
        }
        h.abort(id);
      }
    } else {
      while (writers_done.load() < kWriters) mem.gc(mgr.min_active_ts());
    }
  });
  EXPECT_FALSE(bad.load());
  const uint64_t id = h.begin(ids++, kModeReadOnly);
  for (int i = 0; i < kHot; ++i) EXPECT_TRUE(intact(hot(i), h.get(id, hot(i))));
  h.commit(id);
}

// Random transactions; the committed ones must form an acyclic dependency
// graph (write-write, write-read and read-write edges). Every value names
// the transaction that wrote it, so the test can rebuild the version order.
TEST_P(Concurrency, CommittedHistoryIsSerializable) {
  MvccManager mgr;
  MemTableKind mem = make_kind(GetParam());
  TxnHarness h(mgr, mem);
  constexpr int kKeys = 5;
  struct Committed {
    uint64_t ts;
    std::map<int, uint64_t> read_from;  // key -> writer seen (0: initial)
    std::vector<int> writes;
  };
  // Guards log while the workers run; after the join it is read without the lock.
  std::mutex mu;
  std::map<uint64_t, Committed> log;  // by transaction id
  std::atomic<uint64_t> ids{1};
  std::atomic<bool> mark_above_snapshot{false};
  auto key = [](int k) { return fmt::format("k{}", k); };
  run_threads(kThreads, [&](int t) {
    std::mt19937 rng(100 + t);
    for (int n = 0; n < 250; ++n) {
      const uint64_t id = h.begin(ids++);
      // The collection bound must not pass the start of a running transaction, or collection could
      // remove versions its snapshot still needs.
      if (mgr.min_active_ts() > *mgr.start_ts_of(id)) mark_above_snapshot = true;
      Committed c;
      const int nreads = rng() % 3;
      for (int i = 0; i < nreads; ++i) {
        const int k = rng() % kKeys;
        auto v = h.get(id, key(k));
        // Absence maps to 0, which no transaction uses because ids start at 1. All reads come
        // before the writes, so a transaction never records itself as the source.
        c.read_from.emplace(k, v ? std::stoull(*v) : 0);
      }
      bool ok = true;
      const int nwrites = 1 + rng() % 2;
      for (int i = 0; i < nwrites && ok; ++i) {
        const int k = rng() % kKeys;
        ok = h.put(id, key(k), std::to_string(id));
        c.writes.push_back(k);
      }
      if (!ok) {
        h.abort(id);
        continue;
      }
      if (auto ts = h.commit(id)) {
        c.ts = *ts;
        std::lock_guard lock(mu);
        log.emplace(id, std::move(c));
      }
      if (n % 50 == 0) mem.gc(mgr.min_active_ts());
    }
  });
  EXPECT_FALSE(mark_above_snapshot.load());
  ASSERT_GT(log.size(), 100u);

  // Version order per key: writers by commit timestamp, initial state first.
  std::map<int, std::vector<uint64_t>> order;
  std::map<uint64_t, uint64_t> by_ts;
  for (auto& [id, c] : log) by_ts.emplace(c.ts, id);
  for (int k = 0; k < kKeys; ++k) order[k].push_back(0);
  for (auto& [ts, id] : by_ts) {
    for (int k : log[id].writes) {
      // A transaction may write the same key twice; its entries would be adjacent, so checking the
      // last one keeps it in the order once.
      if (order[k].back() != id) order[k].push_back(id);
    }
  }
  std::map<uint64_t, std::vector<uint64_t>> edges;
  for (auto& [k, writers] : order) {
    // Starts at 1 to skip the initial state: writers 0, 7, 9, 12 give the edges 7 to 9 and 9 to
    // 12.
    for (size_t i = 1; i + 1 < writers.size(); ++i) edges[writers[i]].push_back(writers[i + 1]);
  }
  for (auto& [id, c] : log) {
    for (auto& [k, from] : c.read_from) {
      const auto& w = order[k];
      size_t pos = std::find(w.begin(), w.end(), from) - w.begin();
      ASSERT_LT(pos, w.size()) << "read a value no committed transaction wrote";
      if (from != 0) edges[from].push_back(id);                                     // write-read
      // With order 0, 7, 9, a transaction 12 that read from 7 gets the edges 7 to 12 and 12 to 9.
      // When the next writer is the reader itself, the edge is left out, since it would look like
      // a cycle.
      if (pos + 1 < w.size() && w[pos + 1] != id) edges[id].push_back(w[pos + 1]);  // read-write
    }
  }
  // Depth-first search for a cycle.
  std::map<uint64_t, int> state;  // 1 on the stack, 2 done
  std::function<bool(uint64_t)> cyclic = [&](uint64_t v) {
    state[v] = 1;
    // The recursion may insert into edges, but std::map keeps references to existing elements
    // valid, so this loop stays sound.
    for (uint64_t u : edges[v]) {
      if (state[u] == 1 || (state[u] == 0 && cyclic(u))) return true;
    }
    state[v] = 2;
    return false;
  };
  // The graph may have separate parts, so the search starts from every transaction not yet
  // visited.
  for (auto& [id, c] : log) {
    if (state[id] == 0) {
      ASSERT_FALSE(cyclic(id)) << "dependency cycle through " << id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Concurrency, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "arena" : "plain"; });

}  // namespace
}  // namespace lirndb_storage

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

#include "lirndb-storage/src/mvcc_concurrent.h"
#include "storage/support/txn_harness.h"

namespace lirndb_storage {
namespace {

using testing::TxnHarness;

constexpr int kThreads = 4;

MemTableKind make_kind(bool arena) {
  return arena ? MemTableKind(ArenaMvccMemTable::with_ordered_index(false))
               : MemTableKind(MvccMemTable::with_index_mode(true, true));
}

template <class F>
void run_threads(int n, F&& body) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back(body, i);
  for (auto& t : ts) t.join();
}

class Concurrency : public ::testing::TestWithParam<bool> {};

TEST_P(Concurrency, BankTransfersKeepTheTotal) {
  MvccManager mgr;
  MemTableKind mem = make_kind(GetParam());
  TxnHarness h(mgr, mem);
  constexpr int kAccounts = 6, kStart = 100;
  std::atomic<uint64_t> ids{1};
  auto acct = [](int i) { return fmt::format("acct{}", i); };
  {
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
        for (int i = 0; i < kAccounts; ++i) sum += std::stol(h.get(id, acct(i)).value_or("0"));
        if (sum != kAccounts * kStart) bad_sum = true;
        h.commit(id);
        mem.gc(mgr.min_active_ts());
      }
      return;
    }
    for (int n = 0; n < 250; ++n) {
      const int a = rng() % kAccounts, b = (a + 1 + rng() % (kAccounts - 1)) % kAccounts;
      const long amount = rng() % 20;
      const uint64_t id = h.begin(ids++);
      const long va = std::stol(*h.get(id, acct(a)));
      const long vb = std::stol(*h.get(id, acct(b)));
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
  EXPECT_EQ(mgr.active_count(), 0u);
}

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
  EXPECT_GT(commits.load(), 0);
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
  std::mutex mu;
  std::map<uint64_t, Committed> log;  // by transaction id
  std::atomic<uint64_t> ids{1};
  std::atomic<bool> mark_above_snapshot{false};
  auto key = [](int k) { return fmt::format("k{}", k); };
  run_threads(kThreads, [&](int t) {
    std::mt19937 rng(100 + t);
    for (int n = 0; n < 250; ++n) {
      const uint64_t id = h.begin(ids++);
      if (mgr.min_active_ts() > *mgr.start_ts_of(id)) mark_above_snapshot = true;
      Committed c;
      const int nreads = rng() % 3;
      for (int i = 0; i < nreads; ++i) {
        const int k = rng() % kKeys;
        auto v = h.get(id, key(k));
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
      if (order[k].back() != id) order[k].push_back(id);
    }
  }
  std::map<uint64_t, std::vector<uint64_t>> edges;
  for (auto& [k, writers] : order) {
    for (size_t i = 1; i + 1 < writers.size(); ++i) edges[writers[i]].push_back(writers[i + 1]);
  }
  for (auto& [id, c] : log) {
    for (auto& [k, from] : c.read_from) {
      const auto& w = order[k];
      size_t pos = std::find(w.begin(), w.end(), from) - w.begin();
      ASSERT_LT(pos, w.size()) << "read a value no committed transaction wrote";
      if (from != 0) edges[from].push_back(id);                                     // write-read
      if (pos + 1 < w.size() && w[pos + 1] != id) edges[id].push_back(w[pos + 1]);  // read-write
    }
  }
  // Depth-first search for a cycle.
  std::map<uint64_t, int> state;  // 1 on the stack, 2 done
  std::function<bool(uint64_t)> cyclic = [&](uint64_t v) {
    state[v] = 1;
    for (uint64_t u : edges[v]) {
      if (state[u] == 1 || (state[u] == 0 && cyclic(u))) return true;
    }
    state[v] = 2;
    return false;
  };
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

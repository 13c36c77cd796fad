#include "lirndb-storage/src/group_commit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/support/group_commit_peer.h"

namespace lirndb_storage {
namespace {

// A callback that records each batch and can be held until released.
struct RecordingFlush {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint64_t>> batches;
  bool hold_first = false;
  bool released = false;
  bool first_entered = false;
  CommitResult outcome = uint64_t{42};
  std::chrono::microseconds delay{0};
  std::atomic<int> returned{0};  // callbacks that have returned

  EventDrivenGroupCommit::FlushCallback callback() {
    return [this](const EventDrivenGroupCommit::BatchIds& ids) {
      std::unique_lock<std::mutex> lk(mu);
      bool first = batches.empty();
      batches.emplace_back(ids.begin(), ids.end());
      if (first && hold_first) {
        first_entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      }
      lk.unlock();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      ++returned;
      return outcome;
    };
  }
  void wait_first_entered() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return first_entered; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
  size_t batch_count() {
    std::lock_guard<std::mutex> g(mu);
    return batches.size();
  }
};

// Enqueues id, counts it in `queued`, then waits: a test that releases a
// held flush only once `queued` reaches n knows who queued during it, however
// slowly the threads were scheduled.
CommitResult submit_counted(EventDrivenGroupCommit& gc, uint64_t id, std::atomic<int>& queued) {
  EventDrivenGroupCommit::Waiter w;
  gc.enqueue(w, id);
  queued.fetch_add(1);
  queued.notify_all();
  return gc.wait(w);
}

void wait_until_at_least(std::atomic<int>& count, int n) {
  for (int seen = count.load(); seen < n; seen = count.load()) count.wait(seen);
}

TEST(GroupCommitTarget, SquareRootRuleClamped) {
  struct Case {
    uint64_t rate, latency_us, expected;
  } cases[] = {
      {100000, 5000, 1},               // sqrt(2 * 100 * 0.005) = 1
      {10000000, 5000, 10},            // sqrt(2 * 10000 * 0.005) = 10
      {0, 5000, 1},                    // no arrivals: the minimum
      {1000000000, 1000000000, 1000},  // huge product: the maximum
      {1000000, 5000, 3},              // sqrt(10) truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventDrivenGroupCommit::compute_target(c.rate, c.latency_us, 1, 1000), c.expected)
        << c.rate << " " << c.latency_us;
  }
}

TEST(GroupCommit, TargetFallsToOneAtFirstSubmitAndLoneCommitterLeads) {
  RecordingFlush f;
  GroupCommitSettings s;
  s.max_wait_us = 5000000;  // a wait would take 10 s
  EventDrivenGroupCommit gc(s, f.callback());
  EXPECT_EQ(gc.target_batch_size(), 10u);
  auto t0 = std::chrono::steady_clock::now();
  CommitResult r = gc.submit_and_wait(7);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42u);
  EXPECT_EQ(gc.target_batch_size(), 1u);
  ASSERT_EQ(f.batch_count(), 1u);
  EXPECT_EQ(f.batches[0], std::vector<uint64_t>{7});
}

TEST(GroupCommit, LoneCommitterIsNotHeldBackByALargeTarget) {
  RecordingFlush f;
  GroupCommitSettings s;
  s.alpha = 0;  // keep the estimates as set
  s.max_wait_us = 5000000;
  EventDrivenGroupCommit gc(s, f.callback());
  raw(gc).set_estimates(10000000, 5000);  // target 10
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(gc.submit_and_wait(i).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(gc.target_batch_size(), 10u);
  EXPECT_EQ(f.batch_count(), 5u);
}

// Committers queued behind a running flush go out together in one batch as
// soon as the running flush ends, whether or not they reach the target: a
// batch cut while a flush runs would leave those who queue a moment later to
// the fsync after it.
TEST(GroupCommit, CommittersQueuedDuringAFlushShareTheNextBatch) {
  struct Case {
    uint64_t rate, latency_us, target;
  } cases[] = {
      {10000000, 5000, 10},  // three queued, below the target
      {100000, 5000, 1},     // each of them reaches the target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingFlush f;
    f.hold_first = true;
    GroupCommitSettings s;
    s.alpha = 0;
    s.max_wait_us = 5000000;
    EventDrivenGroupCommit gc(s, f.callback());
    raw(gc).set_estimates(c.rate, c.latency_us);

    std::thread first([&] { EXPECT_TRUE(gc.submit_and_wait(1).ok()); });
    f.wait_first_entered();
    EXPECT_EQ(gc.target_batch_size(), c.target);
    std::vector<std::thread> rest;
    std::atomic<int> ok{0};
    std::atomic<int> queued{0};
    for (uint64_t id = 2; id <= 4; ++id)
      rest.emplace_back([&, id] { ok += submit_counted(gc, id, queued).ok() ? 1 : 0; });
    // None of the three may lead while the flush runs.
    wait_until_at_least(queued, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.batch_count(), 1u);
    f.release();
    first.join();
    for (auto& t : rest) t.join();
    EXPECT_EQ(ok.load(), 3);
    ASSERT_EQ(f.batch_count(), 2u);
    auto second = f.batches[1];
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, (std::vector<uint64_t>{2, 3, 4}));
  }
}

// The members of a flushed batch that commit again at once are waited for by
// the next leader, so they share its batch with those queued during the
// flush instead of forming a batch of their own. A gather whose company never
// comes ends by its bound.
TEST(GroupCommit, NextLeaderGathersTheMembersJustReleased) {
  struct Case {
    const char* name;
    bool members_return;
    std::vector<uint64_t> third_batch;
  } cases[] = {
      {"members commit again", true, {4, 5, 6}},
      {"members do not return", false, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flushes 1 and 2 are held until released, one at a time.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint64_t>> batches;
    int released = 0;
    auto callback = [&](const EventDrivenGroupCommit::BatchIds& ids) -> CommitResult {
      std::unique_lock<std::mutex> lk(mu);
      batches.emplace_back(ids.begin(), ids.end());
      const int n = static_cast<int>(batches.size());
      cv.notify_all();
      if (n <= 2) cv.wait(lk, [&] { return released >= n; });
      return uint64_t{42};
    };
    auto wait_for_batches = [&](size_t n) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return batches.size() >= n; });
    };
    auto release = [&] {
      std::lock_guard<std::mutex> g(mu);
      ++released;
      cv.notify_all();
    };
    GroupCommitSettings s;
    s.alpha = 0;
    s.max_wait_us = 5000000;
    EventDrivenGroupCommit gc(s, callback);
    // A gather lasts at most a second: far longer than the members' 20 ms
    // however loaded the machine, and short enough for the case where they
    // never come.
    raw(gc).set_estimates(10000000, 4000000);

    std::vector<std::thread> ts;
    std::atomic<int> queued{0};
    ts.emplace_back([&] { EXPECT_TRUE(gc.submit_and_wait(1).ok()); });
    wait_for_batches(1);
    // 2 and 3 queue behind flush 1 and form batch 2; when it is flushed they
    // commit again 20 ms later (5 and 6).
    for (uint64_t id : {2, 3}) {
      ts.emplace_back([&, id] {
        EXPECT_TRUE(submit_counted(gc, id, queued).ok());
        if (!c.members_return) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(gc.submit_and_wait(id + 3).ok());
      });
    }
    wait_until_at_least(queued, 2);
    release();
    wait_for_batches(2);
    ts.emplace_back([&] { EXPECT_TRUE(submit_counted(gc, 4, queued).ok()); });
    wait_until_at_least(queued, 3);
    const auto t0 = std::chrono::steady_clock::now();
    release();
    for (auto& t : ts) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_GE(batches.size(), 3u);
    auto second = batches[1];
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, (std::vector<uint64_t>{2, 3}));
    auto third = batches[2];
    std::sort(third.begin(), third.end());
    EXPECT_EQ(third, c.third_batch);
  }
}

// A waiter that hears nothing for twice the maximum wait flushes for itself.
TEST(GroupCommit, WaiterTimesOutAndFlushesItself) {
  RecordingFlush f;
  f.hold_first = true;
  GroupCommitSettings s;
  s.alpha = 0;
  s.max_wait_us = 1000;
  EventDrivenGroupCommit gc(s, f.callback());
  raw(gc).set_estimates(10000000, 5000);

  std::thread first([&] { EXPECT_TRUE(gc.submit_and_wait(1).ok()); });
  f.wait_first_entered();
  EXPECT_TRUE(gc.submit_and_wait(2).ok());  // flushed by its own timeout
  EXPECT_EQ(f.batch_count(), 2u);
  f.release();
  first.join();
}

TEST(GroupCommit, FailedFlushFailsEveryMemberWithTheSameError) {
  RecordingFlush f;
  f.hold_first = true;
  f.outcome = lirndb_core::LirnDBError::Io("Input/output error");
  GroupCommitSettings s;
  s.alpha = 0;
  s.max_wait_us = 5000000;
  EventDrivenGroupCommit gc(s, f.callback());
  raw(gc).set_estimates(10000000, 5000);
  std::vector<std::thread> ts;
  std::vector<CommitResult> results(4, CommitResult(uint64_t{0}));
  ts.emplace_back([&] { results[0] = gc.submit_and_wait(1); });
  f.wait_first_entered();
  for (int i = 1; i < 4; ++i)
    ts.emplace_back([&, i] { results[i] = gc.submit_and_wait(static_cast<uint64_t>(i) + 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  f.release();
  for (auto& t : ts) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), lirndb_core::LirnDBError::Kind::Io);
    EXPECT_EQ(r.error().to_string(), "IO error: Input/output error");
  }
}

// The work a member offers runs once its batch's callback has returned
// success, for every member, in queue order, before the member wakes; after
// a failed callback it never runs.
TEST(GroupCommit, OfferedWorkRunsOnlyOnceTheBatchIsDurableInQueueOrder) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "callback fails" : "callback succeeds");
    RecordingFlush f;
    f.hold_first = true;
    if (fails) f.outcome = lirndb_core::LirnDBError::Io("Input/output error");
    GroupCommitSettings s;
    s.alpha = 0;
    s.max_wait_us = 5000000;
    EventDrivenGroupCommit gc(s, f.callback());
    std::thread first([&] { (void)gc.submit_and_wait(1); });
    f.wait_first_entered();

    struct Run {
      uint64_t id;
      int callbacks_returned;
    };
    std::mutex mu;
    std::vector<Run> runs;
    struct Offer {
      uint64_t id;
      RecordingFlush* f;
      std::mutex* mu;
      std::vector<Run>* runs;
    };
    std::atomic<int> ran{0};
    std::atomic<int> offered{0};
    std::vector<std::thread> members;
    for (uint64_t id = 2; id <= 4; ++id) {
      members.emplace_back([&, id] {
        EventDrivenGroupCommit::Waiter w;
        gc.enqueue(w, id);
        Offer o{id, &f, &mu, &runs};
        auto record = [&o] {
          std::lock_guard<std::mutex> g(*o.mu);
          o.runs->push_back({o.id, o.f->returned.load()});
        };
        EXPECT_TRUE(w.offer_when_durable(record));
        offered.fetch_add(1);
        offered.notify_all();
        CommitResult r = gc.wait(w);
        EXPECT_EQ(r.ok(), !fails);
        ran += w.ran_when_durable() ? 1 : 0;
      });
    }
    wait_until_at_least(offered, 3);
    f.release();
    first.join();
    for (auto& t : members) t.join();
    ASSERT_EQ(f.batch_count(), 2u);
    if (fails) {
      EXPECT_TRUE(runs.empty());
      EXPECT_EQ(ran.load(), 0);
      continue;
    }
    EXPECT_EQ(ran.load(), 3);
    ASSERT_EQ(runs.size(), 3u);
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].id, f.batches[1][i]);
      EXPECT_EQ(runs[i].callbacks_returned, 2) << "ran before its batch was durable";
    }
  }
}

// A member whose batch went out before it offered its work (here flushed by
// a timed-out waiter while the member was still on its way to wait) has its
// offer refused: no one would run it.
TEST(GroupCommit, OfferAfterTheBatchWentOutIsRefused) {
  RecordingFlush f;
  f.hold_first = true;
  GroupCommitSettings s;
  s.alpha = 0;
  s.max_wait_us = 1000;
  EventDrivenGroupCommit gc(s, f.callback());
  std::thread first([&] { EXPECT_TRUE(gc.submit_and_wait(1).ok()); });
  f.wait_first_entered();
  EventDrivenGroupCommit::Waiter late;
  gc.enqueue(late, 2);
  std::thread other([&] { EXPECT_TRUE(gc.submit_and_wait(3).ok()); });
  f.release();
  first.join();
  other.join();  // its timeout flushed 2 and 3 together
  ASSERT_EQ(f.batch_count(), 2u);
  auto refused = [] { ADD_FAILURE() << "refused work ran"; };
  EXPECT_FALSE(late.offer_when_durable(refused));
  EXPECT_TRUE(gc.wait(late).ok());
  EXPECT_FALSE(late.ran_when_durable());
}

TEST(GroupCommit, ManyCommittersShareFlushes) {
  RecordingFlush f;
  f.delay = std::chrono::microseconds(3000);  // a slow fsync
  EventDrivenGroupCommit gc(GroupCommitSettings{}, f.callback());
  constexpr int kThreads = 16, kPerThread = 20;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        ok += gc.submit_and_wait(static_cast<uint64_t>(t * kPerThread + i)).ok() ? 1 : 0;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
  size_t ids = 0;
  for (const auto& b : f.batches) ids += b.size();
  EXPECT_EQ(ids, static_cast<size_t>(kThreads * kPerThread));
  EXPECT_LT(f.batch_count(), static_cast<size_t>(kThreads * kPerThread) / 2);
}

}  // namespace
}  // namespace lirndb_storage

/*
 * Checks crash durability by having a child process commit numbered transactions from several
 * threads until it is killed, then reopening the same directory and comparing what is there with
 * what the child reported. Reports travel through a pipe as packed 64-bit values, which the parent
 * drains before, during and after the kill. The directory is kept from round to round, and a
 * per-thread vector of next numbers carries the numbering on, so each round also rechecks the
 * commits of earlier ones. It must therefore start without keys under "c/" or "last/".
 */
#include "storage/support/crash_rounds.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/support/durable_storage_peer.h"
#include "support/child_process.h"

namespace lirndb_test {
namespace {

using lirndb_storage::Database;
using lirndb_storage::DatabaseConfig;
using lirndb_storage::TxnHandle;

constexpr int kKeysPerTxn = 3;

std::string txn_key(int thread, uint64_t n, int k) {
  return fmt::format("c/{}/{}/{}", thread, n, k);
}

// The child: writer threads commit transactions (thread t, number n) of
// kKeysPerTxn keys each plus the thread's "last" key, and write t<<32|n to
// the pipe once the commit returned. Never returns.
lirndb_core::Result<std::shared_ptr<Database>> open_db(const std::filesystem::path& dir,
                                                       const CrashMode& mode) {
  // Multi-process mode ignores mode.config.
  if (mode.concurrent) return Database::open_concurrent(dir);
  return Database::open_with_config(dir, mode.config);
}

// Thread t starts at next[t]. Each failing step has its own exit code, which the parent prints
// when the child ends before the kill.
[[noreturn]] void child_main(const std::filesystem::path& dir, const CrashMode& mode, Pipe& out,
                             const std::vector<uint64_t>& next) {
  auto db = open_db(dir, mode);
  if (!db.ok()) _exit(3);
  std::vector<std::thread> writers;
  for (size_t t = 0; t < next.size(); ++t) {
    writers.emplace_back([&, t] {
      for (uint64_t n = next[t];; ++n) {
        auto id = raw(**db).storage().begin_transaction();
        if (!id.ok()) _exit(4);
        TxnHandle h{*id, *id};
        std::string v = std::to_string(n);
        for (int k = 0; k < kKeysPerTxn; ++k) {
          if (!(*db)->put(h, txn_key(static_cast<int>(t), n, k), v).ok()) _exit(5);
        }
        if (!(*db)->put(h, fmt::format("last/{}", t), v).ok()) _exit(5);
        if (!(*db)->commit(h).ok()) _exit(6);
        // Thread 2 with number 5 gives 0x200000005; numbers must stay below 2^32 or they would
        // spill into the thread half.
        uint64_t ack = (static_cast<uint64_t>(t) << 32) | n;
        if (!out.send(ack)) _exit(7);
      }
    });
  }
  for (auto& w : writers) w.join();
  _exit(0);
}

}  // namespace

std::vector<CrashMode> all_crash_modes() {
  std::vector<CrashMode> modes;
  for (uint8_t sync : {0, 1, 2}) {
    for (uint8_t group : {0, 1}) {
      CrashMode m;
      m.name = fmt::format("Sync{}Group{}", sync, group);
      m.config.sync_mode = sync;
      m.config.group_commit = group;
      modes.push_back(m);
    }
  }
  CrashMode mp;
  mp.name = "MultiProcess";
  mp.concurrent = true;
  modes.push_back(mp);
  return modes;
}

int crash_rounds_from_env(int fallback) {
  const char* v = std::getenv("LIRNDB_CRASH_ROUNDS");
  if (v == nullptr) return fallback;
  std::string_view text(v);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that doesn't fit, so "12x" parses as 12 and only the
  // end check rejects it.
  if (ec != std::errc{} || end != text.data() + text.size() || n <= 0) {
    ADD_FAILURE() << "LIRNDB_CRASH_ROUNDS is not a positive count: \"" << text << "\"";
    return fallback;
  }
  return n;
}

namespace {

// The rounds, counted into `stats` as they pass (gtest assertions return).
void run_rounds(const std::filesystem::path& dir, const CrashRoundsOptions& opt,
                CrashRoundsStats& stats) {
  std::mt19937 rng(opt.seed);
  std::vector<uint64_t> next(static_cast<size_t>(opt.writer_threads), 0);
  for (int round = 0; round < opt.rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ReportingChild child([&](Pipe& out) { child_main(dir, opt.mode, out, next); });
    ASSERT_TRUE(child.started());
    std::map<uint64_t, uint64_t> acked;  // thread -> highest acknowledged number
    // Takes up to 256 reports per call; false means a timeout, end of file or an error.
    auto drain = [&](int timeout_ms) {
      pollfd p{child.reports_fd(), POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      uint64_t buf[256];
      ssize_t n = read(child.reports_fd(), buf, sizeof buf);
      if (n <= 0) return false;
      for (ssize_t i = 0; i < n / 8; ++i) {
        uint64_t t = buf[i] >> 32, num = buf[i] & 0xffffffffu;
        // Stores one past the number, so 0 can stand for no report and the value compares directly
        // with a count: number 6 is kept as 7.
        acked[t] = std::max(acked.count(t) ? acked[t] : 0, num + 1);
      }
      return true;
    };
    // Kill at a random moment once the child is committing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (acked.empty() && std::chrono::steady_clock::now() < deadline) drain(50);
    int delay = std::uniform_int_distribution<int>(0, opt.max_kill_delay_ms)(rng);
    // Draining goes on until the kill so that unread reports don't fill the pipe and hold up the
    // writers.
    auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    while (std::chrono::steady_clock::now() < kill_at) drain(1);
    child.kill();
    int status = 0;
    child.wait(&status);
    // Reports sent just before the kill are still in the pipe and must count as acknowledged.
    while (drain(0)) {
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited early with " << WEXITSTATUS(status);
    ASSERT_FALSE(acked.empty()) << "child never committed";

    auto db = open_db(dir, opt.mode);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    auto id = raw(**db).storage().begin_with_mode(0);
    ASSERT_TRUE(id.ok());
    TxnHandle h{*id, *id};
    for (int t = 0; t < opt.writer_threads; ++t) {
      // Present numbers of this thread: all keys of each, or none.
      auto pairs = (*db)->scan(h, fmt::format("c/{}", t) + "/");
      ASSERT_TRUE(pairs.ok());
      std::map<uint64_t, int> keys;
      // The value is the transaction number, so this counts keys per transaction, in numeric
      // order; the keys themselves sort 10 before 9.
      for (const auto& [k, v] : *pairs) ++keys[std::stoull(v)];
      uint64_t present = 0;  // numbers 0..present-1 are there, in full
      for (const auto& [n, count] : keys) {
        ASSERT_EQ(count, kKeysPerTxn) << "transaction " << t << "/" << n << " half applied";
        // Numbers 0, 1, 3 fail at 3, where present is 2.
        ASSERT_EQ(n, present) << "gap before transaction " << t << "/" << n;
        ++present;
      }
      uint64_t ack = acked.count(t) ? acked[t] : 0;
      ASSERT_GE(present, ack) << "acknowledged commit of thread " << t << " lost";
      // Nothing an earlier round found may have vanished, even if this thread reported nothing
      // now.
      ASSERT_GE(present, next[t]);
      if (ack > next[t]) stats.acknowledged += ack - next[t];
      auto last = (*db)->get(h, fmt::format("last/{}", t));
      ASSERT_TRUE(last.ok());
      if (present > 0) {
        // "last" is written in the same transaction as the numbered keys, so it must match the
        // newest one present.
        ASSERT_EQ(**last, std::to_string(present - 1));
      }
      // Continues from what survived, not from what was reported: with 7 acknowledged and 8
      // present, the next child starts at 8.
      next[static_cast<size_t>(t)] = present;
    }
    ASSERT_TRUE(raw(**db).storage().abort(*id).ok());
    ++stats.rounds;
  }
}

}  // namespace

// A failed assertion only ends run_rounds, so stats.rounds then stays below opt.rounds.
CrashRoundsStats run_crash_rounds(const std::filesystem::path& dir, const CrashRoundsOptions& opt) {
  CrashRoundsStats stats;
  run_rounds(dir, opt, stats);
  return stats;
}

}  // namespace lirndb_test

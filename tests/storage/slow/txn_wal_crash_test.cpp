#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "lirndb-storage/src/txn_wal.h"
#include "storage/support/scratch_dir.h"
#include "support/child_process.h"

namespace lirndb_storage {
namespace {

using lirndb_core::WalRecordType;

// A child commits transactions of three writes as fast as it can, syncing
// each and reporting its number on a pipe only after the sync returned. It
// is killed at a random moment; every reported transaction must come back,
// and what comes back is a prefix of the child's commits, in order.
TEST(TxnWalCrash, EverySyncedCommitSurvivesAKilledWriter) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    lirndb_test::ScratchDir dir;
    const auto path = dir / "wal.log";
    lirndb_test::ReportingChild child([&](lirndb_test::Pipe& out) {
      auto wal = TxnWal::open(path);
      if (!wal.ok()) ::_exit(1);
      for (uint32_t i = 0;; ++i) {
        const uint64_t id = (*wal)->fetch_next_txn_id();
        TxnWalBuffer buf(id);
        for (int k = 0; k < 3; ++k) {
          // Values of varied size so some records straddle writer flushes.
          if (!buf.append(std::to_string(i) + "/" + std::to_string(k),
                          std::string(1 + (i * 7919 + k) % 3000, 'v'))
                   .ok()) {
            ::_exit(1);
          }
        }
        if (!(*wal)->append(TxnWalEntry::marker(WalRecordType::TxnBegin, id)).ok() ||
            !(*wal)->append_buffer(buf).ok() ||
            !(*wal)->append(TxnWalEntry::marker(WalRecordType::TxnCommit, id)).ok()) {
          ::_exit(1);
        }
        // Only every fourth commit waits for the disk; the rest sit in the
        // writer or the page cache when the kill comes.
        if (i % 4 == 3) {
          if (!(*wal)->sync().ok()) ::_exit(1);
          if (!out.send(i)) ::_exit(1);
        }
      }
    });
    ASSERT_TRUE(child.started());
    child.kill_after(std::chrono::milliseconds(150 + 70 * round));
    int status = 0;
    child.wait(&status);
    ASSERT_TRUE(WIFSIGNALED(status));
    int64_t acked = -1;
    uint32_t v;
    while (child.receive(&v)) acked = v;

    auto wal = TxnWal::open(path);
    ASSERT_TRUE(wal.ok()) << wal.error().to_string();
    auto r = (*wal)->replay_for_recovery();
    ASSERT_TRUE(r.ok());
    ASSERT_GE(static_cast<int64_t>(r->committed), acked + 1);
    ASSERT_EQ(r->writes.size(), r->committed * 3);
    for (size_t w = 0; w < r->writes.size(); ++w) {
      const uint64_t i = w / 3, k = w % 3;
      ASSERT_EQ(r->writes[w].key, std::to_string(i) + "/" + std::to_string(k));
      ASSERT_EQ(r->writes[w].value->size(), 1 + (i * 7919 + k) % 3000);
    }

    // The log takes new commits after whatever the kill left behind.
    const uint64_t id = (*wal)->fetch_next_txn_id();
    TxnWalBuffer buf(id);
    ASSERT_TRUE(buf.append("after", "crash").ok());
    ASSERT_TRUE((*wal)->append_buffer(buf).ok());
    ASSERT_TRUE((*wal)->append(TxnWalEntry::marker(WalRecordType::TxnCommit, id)).ok());
    ASSERT_TRUE((*wal)->sync().ok());
    wal->reset();
    auto again = TxnWal::open(path);
    ASSERT_TRUE(again.ok());
    auto r2 = (*again)->replay_for_recovery();
    ASSERT_EQ(r2->committed, r->committed + 1);
    EXPECT_EQ(r2->writes.back().key, "after");
  }
}

}  // namespace
}  // namespace lirndb_storage

// A log file seam that counts calls and fails them on demand, for the tests
// of everything built on the log. Thread-safe like the real file.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lirndb-core/error.h"
#include "lirndb-storage/src/wal_file.h"

namespace lirndb_test {

struct WalFaults {
  // The append (or sync) with this 0-based number fails with `error`, and so
  // does every later one; -1 never.
  std::atomic<long> fail_append_at{-1};
  std::atomic<long> fail_sync_at{-1};
  std::atomic<int> error{EIO};
  // Bytes of a failing append that still reach the file (a short write).
  std::atomic<size_t> partial_bytes{0};
  std::atomic<int> sync_delay_us{0};
  // While true, syncs block until released (release_syncs()).
  std::atomic<bool> hold_syncs{false};

  std::atomic<long> appends{0};
  std::atomic<long> syncs{0};

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<long> syncs_waiting{0};

  void release_syncs() {
    std::lock_guard<std::mutex> g(mu);
    hold_syncs = false;
    cv.notify_all();
  }
  void wait_for_held_sync() {
    while (syncs_waiting.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
};

class FaultWalFile : public lirndb_storage::WalFile {
 public:
  FaultWalFile(std::unique_ptr<lirndb_storage::WalFile> inner, std::shared_ptr<WalFaults> f)
      : inner_(std::move(inner)), f_(std::move(f)) {}

  lirndb_core::Status append(const char* data, size_t n) override {
    long i = f_->appends++;
    long at = f_->fail_append_at.load();
    if (at >= 0 && i >= at) {
      size_t part = std::min(n, f_->partial_bytes.load());
      if (part > 0) (void)inner_->append(data, part);
      return lirndb_core::LirnDBError::FromErrno(f_->error.load());
    }
    return inner_->append(data, n);
  }

  lirndb_core::Status sync() override {
    long i = f_->syncs++;
    if (f_->hold_syncs.load()) {
      std::unique_lock<std::mutex> lk(f_->mu);
      ++f_->syncs_waiting;
      f_->cv.wait(lk, [&] { return !f_->hold_syncs.load(); });
      --f_->syncs_waiting;
    }
    if (int us = f_->sync_delay_us.load())
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    long at = f_->fail_sync_at.load();
    if (at >= 0 && i >= at) return lirndb_core::LirnDBError::FromErrno(f_->error.load());
    return inner_->sync();
  }

  lirndb_core::Status truncate(uint64_t size) override { return inner_->truncate(size); }

  lirndb_core::Result<lirndb_core::Fd> duplicate() const override { return inner_->duplicate(); }
  lirndb_core::Result<Stat> stat() const override { return inner_->stat(); }

 private:
  std::unique_ptr<lirndb_storage::WalFile> inner_;
  std::shared_ptr<WalFaults> f_;
};

inline lirndb_storage::WalFileOpener fault_opener(std::shared_ptr<WalFaults> f) {
  return [f](const std::filesystem::path& p)
             -> lirndb_core::Result<std::unique_ptr<lirndb_storage::WalFile>> {
    LIRNDB_ASSIGN_OR_RETURN(auto inner, lirndb_storage::open_posix_wal_file(p));
    return std::unique_ptr<lirndb_storage::WalFile>(new FaultWalFile(std::move(inner), f));
  };
}

}  // namespace lirndb_test

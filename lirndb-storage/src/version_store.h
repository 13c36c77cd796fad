// The versions of keys that processes sharing a directory keep, and their
// garbage collection.
//
// Thread-safety: every method is thread-safe (one mutex).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace lirndb_storage {

// Versions of keys shared between processes, newest first. This library
// never adds versions; gc is what it does with them when there are some.
class VersionStore {
 public:
  struct Version {
    std::optional<std::string> value;
    uint64_t timestamp = 0;
    uint32_t epoch = 0;
  };

  // For every key with two or more versions: drops the first version at
  // position >= 1 with epoch < epoch_floor and timestamp < snapshot_floor,
  // and all older ones. Returns how many were removed.
  uint64_t gc(uint32_t epoch_floor, uint64_t snapshot_floor);
  size_t version_count(const std::string& key) const;
  uint64_t gc_runs() const { return gc_runs_.load(); }
  uint64_t versions_removed() const { return removed_.load(); }

 private:
  // The only way versions come in, as this library adds none: tests plant
  // them through tests/storage/support/concurrent_mvcc_peer.h.
  friend class ConcurrentMvccPeer;
  // Prepends a version (newest first).
  void add_version(const std::string& key, Version v);

  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, std::vector<Version>> versions_;
  std::atomic<uint64_t> gc_runs_{0};
  std::atomic<uint64_t> removed_{0};
};

}  // namespace lirndb_storage

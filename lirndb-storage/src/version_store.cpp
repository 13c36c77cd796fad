/*
 * Holds a list of versions per key, where insertion at the front keeps index 0 the latest added
 * and collection cuts from the back.
 */
#include "lirndb-storage/src/version_store.h"

#include <utility>

namespace lirndb_storage {

void VersionStore::add_version(const std::string& key, Version v) {
  std::lock_guard<std::mutex> g(mu_);
  auto& list = versions_[key];
  list.insert(list.begin(), std::move(v));
}

size_t VersionStore::version_count(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = versions_.find(key);
  return it == versions_.end() ? 0 : it->second.size();
}

uint64_t VersionStore::gc(uint32_t epoch_floor, uint64_t snapshot_floor) {
  uint64_t removed = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [key, list] : versions_) {
      if (list.size() < 2) continue;
      // Starting at 1 spares the newest version whatever the floors. With epochs 5, 3, 4, an epoch
      // floor of 4 and old timestamps, i = 1 matches and 3 - 1 = 2 go.
      for (size_t i = 1; i < list.size(); ++i) {
        if (list[i].epoch < epoch_floor && list[i].timestamp < snapshot_floor) {
          removed += list.size() - i;
          list.resize(i);
          break;
        }
      }
    }
  }
  gc_runs_.fetch_add(1);
  removed_.fetch_add(removed);
  return removed;
}

}  // namespace lirndb_storage

/*
 * Serves index policies from a hash map under a reader-writer lock: lookups share it, configuring
 * a table takes it alone, and records are handed out as copies.
 */
#include "lirndb-storage/src/index_policy.h"

#include "lirndb-core/table_room.h"

namespace lirndb_storage {

TableIndexConfig TableIndexRegistry::get_config(std::string_view table) const {
  lirndb_core::ReaderLock g(mu_);
  auto it = configs_.find(absl::string_view(table.data(), table.size()));
  if (it != configs_.end()) return it->second;
  // An unknown name is not inserted, so the shared lock is enough here.
  TableIndexConfig c;
  c.table = std::string(table);
  c.policy = default_policy_;
  return c;
}

void TableIndexRegistry::configure_table(TableIndexConfig config) {
  std::string key = config.table;  // copied before the lock: moved in below
  lirndb_core::WriterLock g(mu_);
  lirndb_core::make_room(configs_);
  configs_.insert_or_assign(std::move(key), std::move(config));
}

uint8_t TableIndexRegistry::default_policy() const {
  lirndb_core::ReaderLock g(mu_);
  return default_policy_;
}

}  // namespace lirndb_storage

/*
 * Builds the configuration a database is opened with: the defaults are filled in first, then the
 * host's settings replace them one by one, so an all-zero OpenConfig yields exactly the defaults.
 */
#include "lirndb-storage/src/ffi/lifecycle.h"

#include <algorithm>

namespace lirndb_storage::ffi {

DatabaseConfig default_open_config() {
  DatabaseConfig c;
  c.index_policy = 1;
  c.sync_mode = 1;
  c.group_commit = 1;
  c.memtable_size_bytes = 67108864;
  c.flush_setting = 1;
  return c;
}

DatabaseConfig apply_open_config(const OpenConfig& config) {
  DatabaseConfig c = default_open_config();
  if (config.flush_setting_set != 0) c.flush_setting = config.flush_setting;
  if (config.sync_mode_set != 0) c.sync_mode = config.sync_mode <= 1 ? config.sync_mode : 2;
  // This setting has no set flag; 0 itself means "keep the default" of 64 MiB.
  if (config.memtable_size_bytes != 0) c.memtable_size_bytes = config.memtable_size_bytes;
  if (config.group_commit_set != 0) c.group_commit = config.group_commit != 0 ? 1 : 0;
  if (config.index_policy_set != 0) c.index_policy = std::min<uint8_t>(config.index_policy, 3);
  return c;
}

}  // namespace lirndb_storage::ffi

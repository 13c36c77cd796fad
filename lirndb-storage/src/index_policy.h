// Per-table index policies. The registry records a policy per table name and
// answers every other name with a default record built from the database's
// configured policy. It has no effect on storage: only `table` and `policy`
// are read, the remaining fields are carried as given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "lirndb-core/mutex.h"

namespace lirndb_storage {

struct TableIndexConfig {
  std::string table;
  uint64_t value_a = 4;
  uint64_t value_b = 16777216;
  bool flag = true;
  uint8_t policy = 1;

  friend bool operator==(const TableIndexConfig&, const TableIndexConfig&) = default;
};

class TableIndexRegistry {
 public:
  explicit TableIndexRegistry(uint8_t default_policy) : default_policy_(default_policy) {}

  // The configured record of `table`, or a default one naming it with the
  // registry's default policy. Never changes the registry.
  TableIndexConfig get_config(std::string_view table) const;

  // Records `config` under its table name, replacing any earlier record.
  void configure_table(TableIndexConfig config);

  uint8_t default_policy() const;

 private:
  mutable lirndb_core::SharedMutex mu_;
  absl::flat_hash_map<std::string, TableIndexConfig> configs_ ABSL_GUARDED_BY(mu_);
  uint8_t default_policy_ ABSL_GUARDED_BY(mu_);
};

}  // namespace lirndb_storage

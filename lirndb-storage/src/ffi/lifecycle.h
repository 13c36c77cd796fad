// Opening a database for the C interface: the host's OpenConfig applied to
// the default configuration.
#pragma once

#include "lirndb-storage/src/database.h"
#include "lirndb.h"

namespace lirndb_storage::ffi {

// The configuration of lirndb_open.
DatabaseConfig default_open_config();

// `config`'s settings over the default, each only where its set flag is
// non-zero: flush_setting copied; sync_mode 0 -> 0, 1 -> 1, else 2;
// memtable_size_bytes when not 0; group_commit non-zero -> on; index_policy
// with values above 3 read as 3.
DatabaseConfig apply_open_config(const OpenConfig& config);

}  // namespace lirndb_storage::ffi

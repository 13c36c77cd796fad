// Test-only access to the process-wide registry of collection indexes, which
// nothing outside the C interface reads: tests that check an entry is
// dropped count the entries through this peer instead of the interface.
#pragma once

#include <cstddef>

#include "lirndb-storage/src/ffi/collection_registry.h"

namespace lirndb_storage::ffi {

class CollectionRegistryPeer {
 public:
  // Entries of every database of the process.
  static size_t entry_count() { return CollectionRegistryView::entry_count(); }
};

}  // namespace lirndb_storage::ffi

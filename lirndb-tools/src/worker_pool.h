// The process-wide data-parallel pool (oneTBB) as the bulk program sizes it.
#pragma once

#include <cstdint>

namespace lirndb_tools {

// Limits the pool to `threads` workers for the rest of the process and
// starts them. Any failure is ignored: the pool then keeps its default size.
void size_worker_pool(uint64_t threads);

// The number of threads that parallel work runs on now.
uint64_t worker_pool_size();

}  // namespace lirndb_tools

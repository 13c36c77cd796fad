// Search hits handed to the host as SearchResult records (the similarity
// and keyword searches of collection_exports.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "lirndb-storage/src/ffi/collection_search.h"
#include "lirndb.h"

namespace lirndb_storage::ffi {

// Writes the hits to out[0 .. n-1] (id, score and metadata_json; reserved_
// is not written) once every text is made, and returns their count as a
// count result. Throws std::bad_alloc when memory runs out: the texts made
// so far are released again and `out` is as the host gave it, so a failed
// call leaves the host nothing to free.
int32_t write_results(const std::vector<TextHit>& hits, SearchResult* out);

}  // namespace lirndb_storage::ffi

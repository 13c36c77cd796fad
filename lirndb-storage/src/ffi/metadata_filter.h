// The metadata filter of collection searches and the JSON value equality it
// uses. Equality is by kind: strings byte for byte; integers (literals
// without fraction or exponent) equal integers of the same value, floats
// equal floats (binary64 ==), an integer never equals a float (1 != 1.0);
// arrays element by element in order; objects by member name, in any order,
// with the same number of members.
//
// Thread-safety: pure functions. Both recurse as deep as their inputs nest,
// which the bounded reader limits (collection_records.h).
#pragma once

#include "lirndb-storage/src/ffi/collection_records.h"

namespace lirndb_storage::ffi {

bool json_values_equal(const Json& a, const Json& b);

// A filter that is not an object matches everything; otherwise the metadata
// must be an object holding, for every member of the filter, a member of the
// same name with an equal value.
bool metadata_matches_filter(const Json& metadata, const Json& filter);

}  // namespace lirndb_storage::ffi

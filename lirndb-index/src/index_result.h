// IndexResult<T>: a success value or an error message. The vector index
// reports failures as formatted message texts (for example "Vector dimension
// mismatch: expected 128, got 127"); no exception leaves the index.
//
// IndexResult is lirndb_core::Expected with the message text as its error.
// A text must be marked as an error: `return IndexError{"..."};`.
#pragma once

#include <string>

#include "lirndb-core/expected.h"

namespace lirndb_index {

using IndexError = lirndb_core::Unexpected<std::string>;

template <class T>
using IndexResult = lirndb_core::Expected<T, std::string>;

using IndexStatus = IndexResult<void>;

}  // namespace lirndb_index

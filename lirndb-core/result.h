// Result<T>: a success value or a LirnDBError, the error type of the storage
// engine and the database C interface. Errors are values; no exception
// crosses a layer boundary. Status is Result<void>.
//
// Result is lirndb_core::Expected with LirnDBError as the error; see
// expected.h for construction and the LIRNDB_RETURN_IF_ERROR /
// LIRNDB_ASSIGN_OR_RETURN propagation macros.
#pragma once

#include "lirndb-core/error.h"
#include "lirndb-core/expected.h"

namespace lirndb_core {

template <class T>
using Result = Expected<T, LirnDBError>;

using Status = Result<void>;

inline Status OkStatus() {
  return Status();
}

}  // namespace lirndb_core

// The frame's names for the extern "C" definitions of an *_exports.cpp, which
// sit outside every namespace: with these in scope an export body reads as
// the few lines it is. Include only from *_exports.cpp files, never from a
// header (the names land in the global namespace of the file).
#pragma once

#include "lirndb-storage/src/ffi/export_frame.h"

using lirndb_storage::Database;
using lirndb_storage::ffi::bytes_of;
using lirndb_storage::ffi::count_result;
using lirndb_storage::ffi::db_of;
using lirndb_storage::ffi::FloatInput;
using lirndb_storage::ffi::guarded;
using lirndb_storage::ffi::guarded_void;
using lirndb_storage::ffi::read_text;
using lirndb_storage::ffi::return_array;
using lirndb_storage::ffi::return_text;
using lirndb_storage::ffi::ReturnedOutputs;
using lirndb_storage::ffi::txn_of;

/*
 * Ties one Database transaction to an object's lifetime: begin opens it, commit or abort ends it,
 * and the destructor aborts whatever is still open.
 */
#include "lirndb-storage/src/ffi/implicit_txn.h"

namespace lirndb_storage::ffi {

lirndb_core::Result<ImplicitTxn> ImplicitTxn::begin(Database& db) {
  LIRNDB_ASSIGN_OR_RETURN(uint64_t id, db.begin(kModeReadWrite));
  return ImplicitTxn(db, TxnHandle{id, id});
}

ImplicitTxn::~ImplicitTxn() {
  if (open_) abort();
}

lirndb_core::Result<uint64_t> ImplicitTxn::commit() {
  // Cleared before the database call, so a commit that fails or throws is not followed by an abort
  // from the destructor.
  open_ = false;
  return db_->commit(txn_);
}

void ImplicitTxn::abort() noexcept {
  open_ = false;
  try {
    (void)db_->abort(txn_);
  } catch (...) {
  }
}

lirndb_core::Result<KvPairs> read_prefix(Database& db, std::string_view prefix) {
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  lirndb_core::Result<KvPairs> pairs = txn.scan_unchecked(prefix);
  if (!pairs.ok()) {
    txn.abort();
    return pairs;
  }
  (void)txn.commit();
  return pairs;
}

}  // namespace lirndb_storage::ffi

// The transaction a call runs on its own when it takes no TxnHandle:
// begin, reads and writes, then commit (write form) or commit with its
// outcome ignored (read form). Counters move as for explicit transactions:
// transactions_started before the begin, transactions_aborted before an
// abort, transactions_committed inside Database::commit.
//
// A transaction that wrote nothing leaves no log records and waits for no
// fsync (the storage writes a transaction's records only at its first
// write), so the read form costs no I/O.
//
// Not thread-safe: one ImplicitTxn belongs to the call that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lirndb-core/result.h"
#include "lirndb-storage/src/database.h"

namespace lirndb_storage::ffi {

class ImplicitTxn {
 public:
  // transactions_started += 1, then a read-write begin. A failed begin is
  // counted and returned.
  static lirndb_core::Result<ImplicitTxn> begin(Database& db);

  ImplicitTxn(ImplicitTxn&& o) noexcept
      : db_(o.db_), txn_(o.txn_), open_(std::exchange(o.open_, false)) {}
  ImplicitTxn& operator=(ImplicitTxn&&) = delete;
  ImplicitTxn(const ImplicitTxn&) = delete;
  // A transaction still open here (the call faulted or returned early) is
  // aborted, so nothing it wrote survives. Never throws: it runs while an
  // allocation failure unwinds the call.
  ~ImplicitTxn();

  TxnHandle handle() const { return txn_; }
  Database& db() const { return *db_; }

  lirndb_core::Result<std::optional<std::string>> get(std::string_view key) {
    return db_->get(txn_, key);
  }
  lirndb_core::Result<KvPairs> scan(std::string_view prefix) { return db_->scan(txn_, prefix); }
  lirndb_core::Result<KvPairs> scan_unchecked(std::string_view prefix) {
    return db_->scan_unchecked(txn_, prefix);
  }
  // One write step: bytes_written, the writer slot in multi-process mode,
  // the write.
  lirndb_core::Status put(std::string_view key, std::string_view value) {
    return db_->put(txn_, key, value);
  }
  // A deletion: no writer slot, no counter.
  lirndb_core::Status erase(std::string_view key) { return db_->delete_key(txn_, key); }

  // Ends the transaction. After either, the object holds nothing.
  lirndb_core::Result<uint64_t> commit();
  // transactions_aborted += 1; the abort's own failure (an error or a
  // throw, say of an allocation) is ignored, so it is safe on every path.
  void abort() noexcept;

 private:
  ImplicitTxn(Database& db, TxnHandle txn) : db_(&db), txn_(txn), open_(true) {}

  Database* db_;
  TxnHandle txn_;
  bool open_;
};

// Write form: `body(txn)` returns a Status; its first failure aborts the
// transaction and is returned, no further write being made; otherwise the
// transaction commits and the commit's outcome is returned.
template <class F>
lirndb_core::Status run_write(Database& db, F&& body) {
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  lirndb_core::Status s = body(txn);
  if (!s.ok()) {
    txn.abort();
    return s;
  }
  LIRNDB_RETURN_IF_ERROR(txn.commit());
  return lirndb_core::OkStatus();
}

// Read form: `body(txn)` does the reads and returns a Result; the
// transaction then commits, the commit's outcome ignored.
template <class F>
auto run_read(Database& db, F&& body) -> decltype(body(std::declval<ImplicitTxn&>())) {
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  auto r = body(txn);
  (void)txn.commit();
  return r;
}

// Inside `txn`: writes `record` at `key` unless the key holds a value that
// `ours` refuses (a record of another kind, or of other ids that share the
// key); then nothing is written and the call fails. The key is read in the
// same transaction, so the check and the write commit together or not at
// all.
template <class Ours>
lirndb_core::Status put_record(ImplicitTxn& txn, const std::string& key, std::string_view record,
                               Ours&& ours) {
  LIRNDB_ASSIGN_OR_RETURN(std::optional<std::string> held, txn.get(key));
  if (held && !ours(*held)) {
    return lirndb_core::LirnDBError::InvalidArgument("the key holds another record");
  }
  return txn.put(key, record);
}

// Inside `txn`: deletes `key` only when it holds a value `ours` accepts; a
// free key, or one holding another record, is left as it is.
template <class Ours>
lirndb_core::Status erase_record(ImplicitTxn& txn, const std::string& key, Ours&& ours) {
  LIRNDB_ASSIGN_OR_RETURN(std::optional<std::string> held, txn.get(key));
  if (!held || !ours(*held)) return lirndb_core::OkStatus();
  return txn.erase(key);
}

// Read form around one prefix scan (Database::scan_unchecked): a failed
// scan aborts the transaction and is returned; otherwise the transaction
// commits, the commit's outcome ignored, and the pairs are returned.
lirndb_core::Result<KvPairs> read_prefix(Database& db, std::string_view prefix);

}  // namespace lirndb_storage::ffi

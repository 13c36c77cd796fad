// Test-only access to the mapping of a directory's coordination file (its
// header, reader slots and shared versions), to its seams (the gc, the
// signal's parts) and to the coordination under a multi-process Database,
// which nothing outside the storage uses: tests that plant a writer slot, a
// commit count, a reader slot or a version by hand reach them through this
// peer (raw(mvcc).header(), raw_mvcc(db).mvcc(), ...) instead of the public
// interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "lirndb-storage/src/database.h"
#include "lirndb-storage/src/process_coordination.h"
#include "lirndb-storage/src/version_store.h"

namespace lirndb_storage {

class ConcurrentMvccPeer {
 public:
  explicit ConcurrentMvccPeer(const ConcurrentMvcc& m) : m_(const_cast<ConcurrentMvcc&>(m)) {}
  // The coordination under a Database opened in multi-process mode; one per
  // directory and process, shared by every open of it.
  explicit ConcurrentMvccPeer(const Database& db) : m_(*db.concurrent_mvcc_) {}

  ConcurrentMvcc& mvcc() const { return m_; }
  MvccHeader& header() const { return *m_.header_; }
  ReaderSlot& slot(size_t i) const { return m_.slots_[i]; }
  VersionStore& version_store() const { return m_.store_; }
  // Prepends a version of `key` to the shared versions (newest first).
  void add_version(const std::string& key, VersionStore::Version v) const {
    m_.store_.add_version(key, std::move(v));
  }
  ConcurrentMvcc::LogSignal log_signal() const { return m_.log_signal(); }
  uint64_t run_gc() const { return m_.run_gc(); }
  uint32_t own_pid() const { return m_.own_pid_; }

 private:
  ConcurrentMvcc& m_;
};

inline ConcurrentMvccPeer raw(const ConcurrentMvcc& m) {
  return ConcurrentMvccPeer(m);
}
inline ConcurrentMvccPeer raw_mvcc(const Database& db) {
  return ConcurrentMvccPeer(db);
}

}  // namespace lirndb_storage

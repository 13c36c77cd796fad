// The storage's one memtable, of either key policy, chosen at open.
//
// Thread-safety: as the memtable it holds (every method is thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "absl/functional/function_ref.h"
#include "lirndb-storage/src/mvcc_memtable.h"

namespace lirndb_storage {

// The storage's one memtable: either kind, with every operation dispatched.
class MemTableKind {
  // Calls f on the held table (non-const: the pointer's constness does not
  // reach the table).
  template <class F>
  decltype(auto) visit(F&& f) const {
    // Both lambdas return decltype(auto), so f's result passes through with its exact type.
    // std::visit needs that type to be the same for either table, so a method added to one kind
    // must be added to the other with a matching return type.
    return std::visit([&](const auto& p) -> decltype(auto) { return f(*p); }, table_);
  }

 public:
  // Takes ownership. The pointer must not be null, since every dispatched call dereferences it
  // unchecked.
  explicit MemTableKind(std::unique_ptr<MvccMemTable> t) : table_(std::move(t)) {}
  explicit MemTableKind(std::unique_ptr<ArenaMvccMemTable> t) : table_(std::move(t)) {}

  // A value of nullopt writes a deletion, which is distinct from an empty string.
  Status write(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id) {
    return visit([&](auto& t) { return t.write(key, value, txn_id); });
  }
  void reclaim() {
    visit([](auto& t) { t.reclaim(); });
  }
  // Places a version already committed at commit_ts, with no pending write and commit() pair.
  // LogFollower::catch_up gives a whole catch-up one commit_ts, so a key written twice there keeps
  // its last value.
  void install(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id,
               uint64_t commit_ts) {
    visit([&](auto& t) { t.install(key, value, txn_id, commit_ts); });
  }
  std::optional<std::string> read(std::string_view key, uint64_t snapshot,
                                  std::optional<uint64_t> own) const {
    return visit([&](auto& t) { return t.read(key, snapshot, own); });
  }
  bool read_with(std::string_view key, uint64_t snapshot, std::optional<uint64_t> own,
                 absl::FunctionRef<void(std::string_view)> fn) const {
    return visit([&](auto& t) { return t.read_with(key, snapshot, own, fn); });
  }
  void commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys) {
    visit([&](auto& t) { t.commit(txn_id, commit_ts, keys); });
  }
  void abort(uint64_t txn_id, const KeySet& keys) {
    visit([&](auto& t) { t.abort(txn_id, keys); });
  }
  void abort_all(uint64_t txn_id) {
    visit([&](auto& t) { t.abort_all(txn_id); });
  }
  uint64_t gc(uint64_t watermark) {
    return visit([&](auto& t) { return t.gc(watermark); });
  }
  // The own transaction is always txn_id.
  ScanResult scan_range(std::string_view start, std::string_view end, uint64_t snapshot,
                        uint64_t txn_id) const {
    return visit([&](auto& t) { return t.scan_range(start, end, snapshot, txn_id); });
  }
  // txn_id converts to an engaged optional, so a scan considers that transaction's own pending
  // writes, whereas read() can be given nullopt.
  ScanResult scan_prefix(std::string_view prefix, uint64_t snapshot, uint64_t txn_id) const {
    return visit([&](auto& t) { return t.scan_prefix(prefix, snapshot, txn_id); });
  }
  uint64_t size_bytes() const {
    return visit([](auto& t) { return t.size_bytes(); });
  }
  bool is_ordered() const {
    return visit([](auto& t) { return t.is_ordered(); });
  }

  // Borrowed pointer, null when the arena kind is held: get_if on a pointer reports a mismatch by
  // null rather than by throwing.
  MvccMemTable* plain() {
    auto* p = std::get_if<std::unique_ptr<MvccMemTable>>(&table_);
    return p ? p->get() : nullptr;
  }
  ArenaMvccMemTable* arena() {
    auto* p = std::get_if<std::unique_ptr<ArenaMvccMemTable>>(&table_);
    return p ? p->get() : nullptr;
  }

 private:
  // Set by the constructor and reassigned by no method here, so dispatch reads it without a lock.
  std::variant<std::unique_ptr<MvccMemTable>, std::unique_ptr<ArenaMvccMemTable>> table_;
};

}  // namespace lirndb_storage
